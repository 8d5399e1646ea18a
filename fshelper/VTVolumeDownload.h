// A download of a file's copy that read-only handles follow while it runs.
//
// A read-only open of a file whose copy must come from the server starts the download
// on a thread of its own and returns; its reads wait until the bytes they ask for are
// in the temporary file, or the download has ended. The engine writes into the
// temporary file through a buffer, so what it has received says nothing about what is
// readable: the bytes below the temporary file's size on disk are. The descriptor kept
// here is opened on the temporary file before the engine writes to it; a complete
// download is stamped with the server's attributes and renamed over the copy, and the
// descriptor (the same file) goes on serving it. An engine that puts a new file in
// place of the temporary one is noticed at the end: the descriptor is opened again on
// what it left (the earlier one stays open, a read may still be using it).
//
// States: running, then complete (the copy is in place) or failed (no copy, no
// temporary file; a cancelled download is a failed one). A failed download still
// serves the bytes that had arrived; a read that asks for more answers EIO. Once no
// handle follows a failed download, its descriptors are closed at once, so that the
// removed temporary file frees its disk space (the object itself may live on a while).
// A download whose name went away meanwhile (removed, moved, replaced) is abandoned: it
// goes on for the handles that follow it, but its content never becomes the copy.
//
// Lock: `lock_` guards every field after it but `installed_`. It is a leaf: taken after the volume's
// bookkeeping lock of running downloads, never held across a wait (the waits release
// it), a server call or any file operation but fstat; the only call made under it is
// the engine's cancel request, which only sets a flag and wakes the component.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

class VTInet;

class VTVolumeDownload {
public:
    enum class State { running, complete, failed };

    // Takes the descriptor (open for reading on the temporary file).
    VTVolumeDownload(std::string path, std::string localFile, std::string tempFile, int fd, int64_t expectedSize);
    ~VTVolumeDownload();  // closes the descriptors
    VTVolumeDownload(const VTVolumeDownload&) = delete;
    VTVolumeDownload& operator=(const VTVolumeDownload&) = delete;

    const std::string path;          // the volume path at the start
    const std::string localFile;     // the copy it replaces
    const std::string tempFile;      // where the engine writes
    const int64_t expectedSize;      // the server's size, from the record

    // ---- Readers ----
    // Waits until the bytes [offset, offset + size) are readable (the part below the
    // server's size) or the download has ended. Answers 0 and the descriptor to read
    // them from; kPastEnd when the range begins at or past the server's size while the
    // download runs (the read answers 0 bytes); EIO when the download failed before the
    // bytes arrived.
    static constexpr int kPastEnd = -1;
    int awaitRange(off_t offset, size_t size, int& fd);
    // Waits until the download has begun to deliver (its first bytes are in the file) or
    // has ended; false when it failed.
    bool awaitStart();
    // Waits until the download has ended; answers its final state.
    State awaitEnd();
    State state() const;
    bool wasCancelled() const;
    // Complete and put in place as the copy: the handles that follow it read the copy.
    bool isInstalled() const;

    // ---- Handles that follow it ----
    // False when the download is ending (cancelled, or already over): a new handle does
    // not join it then.
    bool attach();
    // The handle is gone. When it was the last one and the download still runs: a
    // download whose bytes have all arrived is only finishing (true: the caller waits
    // for its end, so that the copy is in place); any other is cancelled, nobody waits
    // for its bytes any more.
    bool detach();
    // Asks the engine to stop; the download ends as failed.
    void cancel();
    // Its name went away: it will not replace the copy.
    void abandon();

    // ---- The thread that runs it ----
    // Registers the engine that will run the download; false when it was cancelled
    // before it began (the engine is not used).
    bool beginEngineCall(VTInet* engine);
    // The engine call returned: a cancel request no longer reaches the engine.
    void endEngineCall();
    bool isAbandoned() const;
    // The descriptor reads are served from now.
    int descriptor() const;
    // Serve from this descriptor from now on (the engine put a new file in place).
    void replaceDescriptor(int fd);
    // The end: complete (all bytes are there; `installed` when they became the copy) or
    // failed. Wakes every waiting read.
    void finish(bool complete, bool installed);

private:
    // The readable size; call with the lock held.
    int64_t sizeOnDiskLocked() const;
    // The descriptors of a failed download that no handle follows, taken out to be
    // closed at once (after the lock is released); none otherwise. Call with the lock
    // held.
    std::vector<int> takeUnusedDescriptorsLocked();

    mutable std::mutex lock_;
    std::condition_variable changed_;
    State state_ = State::running;
    int fd_ = -1;
    std::vector<int> olderFds_;  // closed with the download: a read may still be on one
    int64_t arrivedWhenFailed_ = 0;
    int users_ = 0;
    bool cancelRequested_ = false;
    bool abandoned_ = false;
    // Read without the lock (the open-file table asks under its own, a leaf).
    std::atomic<bool> installed_{false};
    VTInet* engine_ = nullptr;  // while the engine call runs
};
