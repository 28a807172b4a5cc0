// Working folders: work run in a folder that no other thread sees as its working directory.
#pragma once

#include <functional>
#include <string>

// Runs work, with the interpreter lock held, on a thread of its own whose working directory is
// folder: the process's other threads never see the change. The caller's interpreter lock is
// released while it waits. work's result is returned, with the error it left set; an exception
// work throws is thrown again on the calling thread. False, with OSError set, when no thread can be
// started or folder cannot be entered (work does not run then).
bool RunInFolder(const std::string& folder, const std::function<bool()>& work);

class ScopedWorkingDir {
public:
    ScopedWorkingDir() : m_entered(false) {}
    ~ScopedWorkingDir();  // changes back if Leave was not called; reports nothing

    // Remembers the working directory and changes to folder. False, with OSError set, when the
    // working directory cannot be read or folder cannot be entered (nothing changed then).
    bool Enter(const std::string& folder);

    // Changes back to the remembered directory. An error already pending stays as it is. False,
    // with OSError set, when the change fails and no error was pending.
    bool Leave();

private:
    std::string m_saved;
    bool m_entered;

    ScopedWorkingDir(const ScopedWorkingDir&) = delete;
    ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;
};
