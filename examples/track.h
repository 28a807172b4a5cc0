// A track of samples that saves itself with vemo.Pack; used by pack_objects.py.
#pragma once
#include <string>
#include <vector>

class Track {
public:
    std::string m_name = "track";
    std::vector<double> m_samples;
    Tavlo::Object m_meta{Tavlo::None()};  // any Python value vemo.Pack can carry

    void add(double x) { m_samples.push_back(x); }
    long long size() { return (long long)m_samples.size(); }
    double last() { return m_samples.empty() ? 0.0 : m_samples.back(); }

    // Called by vemo.Pack (reading false) and vemo.Unpack (reading true, on a fresh Track).
    void serialize(unsigned long long streamId, bool reading) {
        Tavlo::Stream s(streamId);
        long long n = (long long)m_samples.size();
        if (!reading) {
            s.WriteString(m_name) && s.Write(n) &&
                s.Write(m_samples.data(), n * (long long)sizeof(double)) && s.WriteObject(m_meta);
            return;
        }
        if (!s.ReadString(m_name) || !s.Read(n)) return;
        // a damaged count must not reserve more than the record can hold
        if (n < 0 || n > s.Remaining() / (long long)sizeof(double))
            throw Tavlo::Error(Tavlo::ErrorKind::Value, "more samples than the record holds");
        m_samples.resize((size_t)n);
        if (!s.Read(m_samples.data(), n * (long long)sizeof(double))) m_samples.clear();
        s.ReadObject(m_meta);
    }
};
