// Keeps a second instance of the program off one application data folder.
//
// The lock is an exclusive open-file-description lock on "vorrel.lock" in
// the folder, held for the life of the object (so for the program's life
// when the program keeps it). It belongs to the open file, not the process:
// no other descriptor of this process, no child and no second lock object
// can release it by accident, and the kernel drops it when the holder dies.
// The holder writes its process id into the file, so a second instance can
// say who holds the folder.
//
// Taking the lock makes this process the folder's one writer, so it then
// removes the temporaries that a killed writer of "settings.cfg" or
// "usr.cfg" left behind.
#pragma once

#include <string>
#include <sys/types.h>

inline constexpr const char *kDataFolderLockName = "vorrel.lock";

class DataFolderLock {
public:
    DataFolderLock() = default;
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock &) = delete;
    DataFolderLock &operator=(const DataFolderLock &) = delete;

    // Takes the lock of `folder`. 0; EBUSY when another holds it (`error`
    // names the holder's process when known); another errno value when the
    // lock file cannot be opened or the file system has no locks (ENOLCK).
    int acquire(const std::string &folder, std::string &error);
    bool held() const { return fd_ >= 0; }
    void release();

    // The process id that the lock's holder wrote; 0 when unknown.
    static pid_t holder(const std::string &folder);

private:
    int fd_ = -1;
};
