// quillon.tarvine.patcher: the entry of the module update pipeline. One
// reload of a saved file runs one changed-module update per live module
// loaded from it, under that file's lock, and keeps what it executed so that
// the Core can roll the whole reload back. Files whose update failed in the
// user's code are queued and updated again after the next good reload.
#pragma once

#include "tarvine/services.hpp"

#include <unordered_map>

namespace quillon::tarvine::patcher {

namespace nb = nanobind;

struct Patcher {
    nb::object core;
    nb::object executed_actions = nb::list(); // the newest reload's actions, in the order they ran
    nb::object queue = nb::list();            // paths to update again, oldest first
    nb::object file_locks = nb::none();       // Path -> lock, made on first look-up

    // The Core's entry for one saved file: under the file's lock, updates it
    // and then the queued files; answers the list of what ran.
    nb::object reload(nb::handle file_path);
    // The same without the lock.
    nb::object reload_queued(nb::handle file_path);
    // The changed-module updates of one file, recorded into `into`; a
    // UserError queues the file it names and is raised on.
    void patch_file(nb::handle path, nb::handle into);
    void patch_file(nb::handle path) { patch_file(path, executed_actions); }
    // A new, empty list for the reload the calling thread starts.
    void reset();
    // Undoes the calling thread's last reload, last action first, then
    // reverses the queue.
    void rollback();
    // Drops the calling thread's record once its reload has ended: kept, it
    // would hold the replaced symbol tree and engine objects to the next save.
    void release();

    void post_init();

    QN_SERVICE_TYPED_MEMBERS(lists_)

private:
    // The list of the reload each thread ran last: reloads of different
    // files may overlap, and each is rolled back from its own list.
    std::unordered_map<unsigned long, nb::object> lists_;
    void forget_ended_threads();
};

} // namespace quillon::tarvine::patcher

QUILLON_SERVICE_MEMBERS(quillon::tarvine::patcher::Patcher) = {
    {"core", &patcher::Patcher::core, Init::positional},
    {"executed_actions", &patcher::Patcher::executed_actions},
    {"queue", &patcher::Patcher::queue},
    {"file_locks", &patcher::Patcher::file_locks},
};
