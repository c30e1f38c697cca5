// One writer thread per PLC runs that PLC's tag writes in arrival order. A write can block
// for a long time (lock wait, serial retries, a TCP PLC that is down), so it must never run
// on the network thread, and a dead PLC must not hold up the writes of the others.
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/cloud_link.h"
#include "gateway/core/log.h"

namespace {

struct writer_queue {
    std::mutex mutex;  // guards jobs and started
    std::condition_variable ready;
    std::deque<tag_write_job> jobs;
    bool started = false;
    plc_config* plc = nullptr;
};

std::array<writer_queue, MAX_PLCS> writers;

void* writer_main(void* arg)
{
    auto& q = *static_cast<writer_queue*>(arg);
    for (;;) {
        tag_write_job job;
        {
            std::unique_lock lock(q.mutex);
            q.ready.wait(lock, [&] { return !q.jobs.empty(); });
            job = std::move(q.jobs.front());
            q.jobs.pop_front();
        }
        write_tag_to_plc(*q.plc, job.tag_number, job.value.c_str());
    }
    return nullptr;
}

}  // namespace

void queue_tag_write(int plc_index, plc_config& plc, tag_write_job job)
{
    if (plc_index < 0 || plc_index >= MAX_PLCS)
        return;
    writer_queue& q = writers[plc_index];
    std::lock_guard lock(q.mutex);
    if (!q.started) {
        q.plc = &plc;
        pthread_t thread;
        if (pthread_create(&thread, nullptr, writer_main, &q) != 0) {
            FLOG(0, "FERROX: unable to start the tag writer, write dropped\n");
            return;
        }
        pthread_detach(thread);
        q.started = true;
    }
    if (int(q.jobs.size()) >= cloud_defaults::write_queue_limit) {
        // The PLC has not taken the earlier writes; newer requests wait for the cloud to repeat.
        FLOG(0, "FERROX: tag write queue full (dev serial: %s), write dropped\n",
             plc.serial_number ? plc.serial_number->c_str() : "");
        return;
    }
    q.jobs.push_back(std::move(job));
    q.ready.notify_one();
}
