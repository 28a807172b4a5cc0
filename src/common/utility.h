// String and path helpers, directory listing, and the folder of the calling Python module.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

std::vector<std::string> split(const std::string& str, char delim);
// printf-style formatting into a string of whatever length the result needs.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string& rtrim(std::string& s);
std::string& ltrim(std::string& s);
std::string& trim(std::string& s);
void ReplaceAll(std::string& data, std::string toSearch, std::string replaceStr);
// Whether text ends with tail.
bool EndsWith(const std::string& text, const std::string& tail);

// Writes text to sys.stdout and flushes it, so that redirection, test capture and notebooks see
// vemo's messages; to the process's standard output when there is no sys.stdout. A failing write
// is dropped; an error set before the call is kept.
void WriteStdout(const std::string& text);

// Puts the text of a value into text: a str's UTF-8 text, else the UTF-8 text of its repr; "" for
// null. False, with the interpreter's error set (UnicodeEncodeError for a str holding a lone
// surrogate, or what repr raised), when the value has none; text is empty then.
bool ConvertFromObject(PyObject* pOb, std::string& text);

// The str() of an exception value, as UTF-8; "" for null or when it cannot be made. Called with no
// error pending (the one value stands for already fetched), it leaves none set.
std::string ExceptionText(PyObject* value);
// The message of the pending interpreter error, which is cleared; "" when none is set.
std::string TakePendingErrorText();

bool IsAbsPath(std::string& path);
void MakeOSPath(std::string& path);
bool SplitPath(std::string& path, std::string& leftPath, std::string& rightPath);
bool exists(const std::string& name);
void _mkdir(const char* dir);
bool dir(std::string search_pat, std::vector<std::string>& subfolders,
         std::vector<std::string>& files);

// Absolute path of the calling module's file, read from the calling frame's globals. False, with
// RuntimeError set, when the caller has no __file__ (the interactive prompt, python -c).
bool GetCallerPyModuleFile(std::string& file);

// Folder of the calling module's file with a trailing "/"; empty, with an error set, on failure.
std::string GetCallerPyModuleFolder();

// The native body of a decorated function's source: the text after its header's closing ':',
// without the quotes of the body string. False, with funcBody untouched, when no header is found.
bool ParsePythonFunctionCode(std::string& wholecode, std::string& funcBody);
