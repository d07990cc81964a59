#pragma once

#include <QString>

// A tiny file system mounted on `folder` (created when missing) and filled to the last
// byte, so every write there fails with "no space left"; or, as `ReadOnly`, mounted
// read-only, so every write fails with "read-only file system". Needs the right to mount
// (root); mounted() says whether it worked, and tests skip otherwise. Unmounted when it
// goes, and whatever was in the folder before shows again.
class FullDisk {
public:
    enum Kind { Full, ReadOnly };
    explicit FullDisk(const QString& folder, Kind kind = Full);
    ~FullDisk();
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool mounted() const { return isMounted; }
    // Frees the filler so that `bytes` more fit, e.g. to put a file there first.
    void makeRoom();
    // Fills what is left again.
    void fill();

private:
    QString folder;
    bool isMounted = false;
};
