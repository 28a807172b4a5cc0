// PackEngine records of datetime.datetime values: seven 32-bit fields and the fold byte.
#include "pack/PackEngine.h"
// after Python.h, which PackEngine.h brings
#include <datetime.h>

#include "pack/pack_format.h"

// The datetime C API, imported on first use; false with the import error set when unavailable.
static bool EnsureDateTimeApi() {
    if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}

// Only a naive datetime.datetime itself: a time zone has no place in the record.
bool PackEngine::PackDateTime(VemoStream& stream, PyObject* o) {
    if (!EnsureDateTimeApi()) return false;
    if (Py_TYPE(o) != PyDateTimeAPI->DateTimeType) return UnsupportedType(o);
    if (((PyDateTime_DateTime*)o)->hastzinfo) {
        PyErr_Format(PyExc_ValueError,
                     "vemo.Pack: expected a datetime without tzinfo, got one with tzinfo %R",
                     ((PyDateTime_DateTime*)o)->tzinfo);
        return false;
    }
    int fields[7] = {PyDateTime_GET_YEAR(o),          PyDateTime_GET_MONTH(o),
                     PyDateTime_GET_DAY(o),           PyDateTime_DATE_GET_HOUR(o),
                     PyDateTime_DATE_GET_MINUTE(o),   PyDateTime_DATE_GET_SECOND(o),
                     PyDateTime_DATE_GET_MICROSECOND(o)};
    char buf[30];
    buf[0] = PackTag::DateTime;
    for (int i = 0; i < 7; i++) PutLE(buf + 1 + 4 * i, (uint64_t)(uint32_t)fields[i], 4);
    buf[29] = (char)PyDateTime_DATE_GET_FOLD(o);
    return Write(stream, buf, 30);
}

// Fields that make no valid date give no object.
bool PackEngine::UnpackDateTime(VemoStream& stream, PyObject*& out) {
    char f[29];
    ReadField(stream, f, 29);
    if (!EnsureDateTimeApi()) return DataError();
    int v[7];
    for (int i = 0; i < 7; i++) v[i] = ReadInt32(f + 4 * i);
    out = PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(v[0], v[1], v[2], v[3], v[4], v[5], v[6],
                                                         Py_None, (unsigned char)f[28],
                                                         PyDateTimeAPI->DateTimeType);
    return out != nullptr || DataError();
}
