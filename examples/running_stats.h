// A running-statistics accumulator used by native_class.py.
#pragma once
#include <cmath>
#include <stdexcept>
#include <string>

// Keeps a count, a mean and a sum of squared deviations, so samples can be added or whole
// accumulators merged without storing any sample. Variance and deviation are derived from these on
// demand.
class RunningStats {
public:
    long long m_count = 0;
    double m_mean = 0, m_m2 = 0;
    std::string m_label = "stats";

    RunningStats() {}
    explicit RunningStats(std::string label) : m_label(label) {}

    void add(double x) {
        m_count++;
        double delta = x - m_mean;
        m_mean += delta / m_count;
        // Uses the distance to the old mean times that to the new: adding 4 after 2 gives 2 * (4 -
        // 3) = 2.
        m_m2 += delta * (x - m_mean);
    }
    void add_many(double x, long long times) {
        for (long long i = 0; i < times; i++) add(x);
    }
    double getvariance() { return m_count > 1 ? m_m2 / (m_count - 1) : 0.0; }
    void setvariance(double) { throw std::logic_error("the variance follows from the samples"); }
    double stddev() { return std::sqrt(getvariance()); }
    // Folds other into this accumulator and hands back this one.
    RunningStats* merge(RunningStats* other) {
        if (other == nullptr) return this;
        long long n = m_count + other->m_count;
        if (n == 0) return this;
        double delta = other->m_mean - m_mean;
        // Needs both old counts, so m_count changes last. Merging {6} into {2, 4} gives 2 + 0 + 9
        // * 2 * 1 / 3 = 8.
        m_m2 += other->m_m2 + delta * delta * m_count * other->m_count / n;
        m_mean += delta * other->m_count / n;
        m_count = n;
        return this;
    }
    std::string describe() {
        return m_label + ": n=" + std::to_string(m_count) + " mean=" + std::to_string(m_mean);
    }
};
