// A child process on this process's own standard streams: the platform's
// wq_spawn_to_files with neither stream sent to a file.
#include "support/util/wq_platform.h"

WQ_Process *wq_spawn(const char *program, const char *const *argv, const char *const *env) {
    return wq_spawn_to_files(program, argv, env, nullptr, nullptr);
}
