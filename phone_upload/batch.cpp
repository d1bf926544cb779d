/*
 * Keeps one mutex-guarded batch id, count and label: for_new_upload reuses or restarts the batch
 * for each upload, finished stamps the time the next upload's gap is measured from, and _batch
 * holds the single process-wide state.
 */
#include "phone_upload/batch.h"

#include <cmath>
#include <ctime>

#include "core/format.h"
#include "phone_upload/utf8.h"
#include "platform/system.h"

namespace phone_upload {

namespace {

std::string batch_name_at(double now) {
    const std::tm tm = platform::local_time(static_cast<std::time_t>(std::floor(now)));
    char buf[16];
    std::strftime(buf, sizeof buf, "%H%M%S", &tm);
    return std::string("phone-") + buf;
}

}  // namespace

BatchSlot BatchState::for_new_upload(const std::string& label, const std::string& client_batch, double now) {
    std::lock_guard lk(m_);
    if (!client_batch.empty()) {
        if (client_batch != id_) {
            id_ = client_batch;
            n_ = 0;
            label_.clear();
        }
    } else if (!id_ || now - last_finish_ > _BATCH_GAP_SECONDS) {
        id_ = batch_name_at(now);
        n_ = 0;
        label_.clear();
    }
    ++n_;
    if (!label.empty() && label_.empty()) label_ = utf8_prefix(label, BATCH_LABEL_LIMIT);
    return {*id_, n_, label_};
}

void BatchState::finished(double now) {
    std::lock_guard lk(m_);
    last_finish_ = now;
}

BatchState& _batch() {
    static BatchState state;
    return state;
}

BatchSlot _batch_for_new_upload(const std::string& label, const std::string& client_batch) {
    return _batch().for_new_upload(label, client_batch, core::now_seconds());
}

}  // namespace phone_upload
