// How the rule proxy reaches the containment module's `rules` file. The system calls are the
// default; tests install a stand-in that answers from the rule engine built in user space, so a
// read behaves as the module's does (a short buffer gets only the header).
#pragma once

#include <string>
#include <sys/types.h>

class RuleFileIo {
public:
    virtual ~RuleFileIo() = default;
    // A descriptor, or -1 with errno set.
    virtual int Open(const char *path, int flags);
    virtual ssize_t Pread(int file, void *buffer, size_t size, off_t offset);
    virtual ssize_t Write(int file, const void *buffer, size_t size);
    virtual void Close(int file);
};

RuleFileIo &GetRuleFileIo();
// Null restores the system calls.
void SetRuleFileIo(RuleFileIo *io);

// The module's `rules` file under the loader's /proc root.
std::string NetworkRulesPath();
