// ScopedWorkingDir: changes the process's working directory and always changes it back.
#pragma once

#include <string>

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
