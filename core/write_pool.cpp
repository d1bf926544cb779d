#include "core/write_pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace core {

namespace {

// A helper is woken when this many files wait in its lane, or after MAX_IDLE: woken for every file
// of a hundred bytes, it would spend more on waking than on writing. It takes up to TAKE_JOBS at once.
constexpr std::size_t WAKE_JOBS = 32;
constexpr std::size_t TAKE_JOBS = 16;
constexpr auto MAX_IDLE = std::chrono::milliseconds(20);

}  // namespace

WritePool::WritePool(std::size_t threads, std::size_t max_bytes) : want_threads_(threads), max_bytes_(max_bytes) {}

WritePool::~WritePool() {
    {
        std::lock_guard lk(m_);
        stopping_ = true;
        for (Lane& lane : lanes_) lane.work.notify_all();
    }
    for (auto& t : threads_) t.join();
}

void WritePool::write_now(const Job& job) {
    OutFile out(*job.dir, job.name, job.append);
    out.write(job.data.data(), job.data.size());
    out.close();
}

void WritePool::start_helpers() {
    started_ = true;
    for (std::size_t i = 0; i < want_threads_; ++i) {
        Lane& lane = lanes_.emplace_back();
        try {
            threads_.emplace_back([this, &lane] { run(lane); });
        } catch (const std::system_error&) {
            lanes_.pop_back();  // fewer helpers, or none: then the caller writes
            break;
        }
    }
}

void WritePool::rethrow_failure() {
    if (failure_) std::rethrow_exception(failure_);
}

bool WritePool::drained() const {
    return busy_ == 0 && std::all_of(lanes_.begin(), lanes_.end(), [](const Lane& l) { return l.jobs.empty(); });
}

bool WritePool::done_with(const SafeDir* dir) {
    const auto it = folders_.find(dir);
    if (--it->second.jobs > 0) return false;
    folders_.erase(it);
    queued_bytes_ -= FOLDER_COST;
    return true;
}

void WritePool::write(std::shared_ptr<const SafeDir> dir, std::string name, bool append, std::string data) {
    Job job{dir.get(), std::move(name), append, std::move(data)};
    std::unique_lock lk(m_);
    rethrow_failure();
    if (!started_) start_helpers();
    if (lanes_.empty()) {
        lk.unlock();
        return write_now(job);
    }
    // A folder's cost is charged while any of its files waits: a helper may end that meanwhile.
    auto has_room = [&] {
        const std::size_t cost = cost_of(job) + (folders_.count(job.dir) ? 0 : FOLDER_COST);
        return failure_ || queued_bytes_ == 0 || queued_bytes_ + cost <= max_bytes_;
    };
    if (!has_room()) {
        // A full queue is worked off at once, whatever its lanes hold.
        waiting_for_room_ = true;
        for (Lane& lane : lanes_) lane.work.notify_one();
        room_.wait(lk, has_room);
        waiting_for_room_ = false;
    }
    rethrow_failure();
    auto [folder, added] = folders_.try_emplace(job.dir);
    if (added) {
        folder->second.dir = std::move(dir);
        folder->second.lane = lane_ = (lane_ + 1) % lanes_.size();
        queued_bytes_ += FOLDER_COST;
    }
    ++folder->second.jobs;
    queued_bytes_ += cost_of(job);
    Lane& lane = lanes_[folder->second.lane];
    lane.jobs.push_back(std::move(job));
    if (lane.idle && lane.jobs.size() == WAKE_JOBS) lane.work.notify_one();
}

void WritePool::finish() {
    std::unique_lock lk(m_);
    finishing_ = true;
    for (Lane& lane : lanes_) lane.work.notify_one();
    room_.wait(lk, [&] { return failure_ || drained(); });
    rethrow_failure();
}

void WritePool::run(Lane& lane) noexcept {
    std::vector<Job> taken;
    std::unique_lock lk(m_);
    while (true) {
        lane.idle = true;
        lane.work.wait_for(lk, MAX_IDLE, [&] {
            return stopping_ || ((finishing_ || waiting_for_room_) && !lane.jobs.empty()) || lane.jobs.size() >= WAKE_JOBS;
        });
        lane.idle = false;
        if (lane.jobs.empty()) {
            if (stopping_) return;
            continue;
        }
        const std::size_t n = std::min(lane.jobs.size(), TAKE_JOBS);
        for (std::size_t i = 0; i < n; ++i) {
            queued_bytes_ -= cost_of(lane.jobs.front());  // its folder's cost stays until it is written
            taken.push_back(std::move(lane.jobs.front()));
            lane.jobs.pop_front();
        }
        busy_ += n;
        const bool failed = static_cast<bool>(failure_);
        lk.unlock();
        room_.notify_all();
        std::exception_ptr error;
        for (const Job& job : taken) {
            if (failed || error) break;
            try {
                write_now(job);
            } catch (...) {
                error = std::current_exception();
            }
        }
        lk.lock();
        bool folder_closed = false;
        for (const Job& job : taken) folder_closed |= done_with(job.dir);
        taken.clear();
        busy_ -= n;
        if (error && !failure_) failure_ = error;
        if (error || folder_closed || drained()) room_.notify_all();
    }
}

}  // namespace core
