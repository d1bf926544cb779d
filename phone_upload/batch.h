// Grouping of phone uploads into named batches. One state per process, shared by every request of
// every server start; each step below is one indivisible step for the other request threads.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace phone_upload {

inline constexpr double _BATCH_GAP_SECONDS = 5.0;
inline constexpr std::size_t BATCH_LABEL_LIMIT = 60;    // characters a batch label keeps
inline constexpr std::size_t CLIENT_BATCH_LIMIT = 40;   // characters of a batch id taken from a request

struct BatchSlot {
    std::string id;
    int index = 0;  // 1-based number of the upload within its batch
    std::string label;
};

class BatchState {
public:
    // Assigns a new upload (at `now`, seconds since the epoch) to a batch. With a client batch id the
    // upload joins that batch (a different id starts it afresh at 1); without one it joins the
    // current batch unless more than _BATCH_GAP_SECONDS passed since the last successful upload
    // ended, when a batch "phone-HHMMSS" (local time) starts. The first non-empty label of a batch
    // wins, cut to BATCH_LABEL_LIMIT characters.
    BatchSlot for_new_upload(const std::string& label, const std::string& client_batch, double now);

    // Records the end of a successful upload.
    void finished(double now);

private:
    std::mutex m_;
    std::optional<std::string> id_;
    double last_finish_ = 0.0;
    int n_ = 0;
    std::string label_;
};

// The process's batch state.
BatchState& _batch();

// _batch().for_new_upload at the current time.
BatchSlot _batch_for_new_upload(const std::string& label = "", const std::string& client_batch = "");

}  // namespace phone_upload
