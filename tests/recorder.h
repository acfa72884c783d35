// Records every write made to a sysfs file of the fake GPIO directory, in
// order: the file is a FIFO that a thread reads, so each level written is
// kept, not only the last one. Other files linked to the same FIFO (a line's
// direction and value) land in the same record, in the order written.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

class WriteRecorder {
   public:
    // Makes fifo, or, when made is true, reads the FIFO that is there
    // already (a writer that came first waited for this reader).
    explicit WriteRecorder(std::filesystem::path fifo, bool made = false) : path(std::move(fifo)) {
        ok = made || mkfifo(path.c_str(), 0644) == 0;
        if (ok)
            reader = std::thread([this] { loop(); });
    }
    WriteRecorder(const WriteRecorder&) = delete;
    WriteRecorder& operator=(const WriteRecorder&) = delete;
    ~WriteRecorder() {
        stop();
    }
    // Makes another file write into this record as well.
    bool alsoRecord(const std::filesystem::path& file) {
        std::error_code ec;
        std::filesystem::create_symlink(std::filesystem::absolute(path), file, ec);
        return !ec;
    }
    // Stops recording; returns everything written, in order.
    std::string stop() {
        if (reader.joinable()) {
            done = true;
            // Wake a reader blocked in open() with a writer of our own.
            for (int i = 0; i < 100; ++i) {
                int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    close(fd);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            reader.join();
        }
        return written;
    }
    bool ok = false;

   private:
    void loop() {
        while (!done) {
            int fd = open(path.c_str(), O_RDONLY);
            if (fd < 0)
                return;
            char buf[64];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0)
                written.append(buf, static_cast<size_t>(n));
            close(fd);
        }
    }
    std::filesystem::path path;
    std::thread reader;
    std::atomic<bool> done{false};
    std::string written;
};
