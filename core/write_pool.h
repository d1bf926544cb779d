// Whole small files written on helper threads while the connection's thread reads the next ones.
// Creating a file costs the system far more than its few bytes: a folder of many small files is
// bound by file creation on one core, and creation scales with threads as long as they work in
// different folders (two creating in one folder spin on its lock). So each folder's files go to one
// helper, and folders are dealt to the helpers in turn. The queue is bounded: memory stays within
// `max_bytes`, names and bookkeeping included, and each folder it holds open (one descriptor, shared
// by all of that folder's files) is charged as FOLDER_COST, so descriptors stay few however the
// files alternate between folders.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/file_io.h"

namespace core {

class WritePool {
public:
    // Up to `threads` helpers, started with the first file; `max_bytes` may wait at once.
    WritePool(std::size_t threads, std::size_t max_bytes);
    // Writes what is still queued (it is whole, and keeps a resume short), then ends the helpers.
    ~WritePool();
    WritePool(const WritePool&) = delete;
    WritePool& operator=(const WritePool&) = delete;

    // What one open folder costs of `max_bytes` while files wait for it.
    static constexpr std::size_t FOLDER_COST = 64 * 1024;

    // Queues `data` as the file `name` in `dir`: appended to what it holds (`append`), else as its
    // whole content. Blocks while the queue is full. Throws the first failure of an earlier write
    // (nothing queued after a failure is written). Without helper threads the file is written here.
    void write(std::shared_ptr<const SafeDir> dir, std::string name, bool append, std::string data);
    // Returns once every queued file is written and closed; throws the first failure.
    void finish();

private:
    struct Job {
        const SafeDir* dir;  // held open by `folders_` until the job is done
        std::string name;
        bool append = false;
        std::string data;
    };
    // One helper's queue.
    struct Lane {
        std::deque<Job> jobs;
        std::condition_variable work;  // a batch is queued, or the pool finishes or stops
        bool idle = false;
    };
    static std::size_t cost_of(const Job& job) { return job.data.size() + job.name.size() + sizeof(Job); }
    // A folder with files queued or being written, how many, and the helper that writes them.
    struct Folder {
        std::shared_ptr<const SafeDir> dir;
        std::size_t jobs = 0;
        std::size_t lane = 0;
    };
    static void write_now(const Job& job);
    void run(Lane& lane) noexcept;
    bool done_with(const SafeDir* dir);
    void start_helpers();
    void rethrow_failure();
    bool drained() const;

    const std::size_t want_threads_;
    const std::size_t max_bytes_;
    std::mutex m_;
    std::condition_variable room_;  // a job was taken, or every job is done, or one failed
    std::deque<Lane> lanes_;        // one per helper; a deque, so a helper's lane never moves
    std::size_t lane_ = 0;          // where the last new folder's files went
    std::unordered_map<const SafeDir*, Folder> folders_;
    std::size_t queued_bytes_ = 0;  // jobs waiting, and the folders of jobs not yet done
    std::size_t busy_ = 0;  // jobs taken and not yet written
    bool stopping_ = false;
    bool finishing_ = false;         // the caller waits for the last files
    bool waiting_for_room_ = false;  // the caller waits for the queue to shrink
    bool started_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;
};

}  // namespace core
