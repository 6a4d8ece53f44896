#include "savedata/save_copy.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/folder_handles.h"
#include "savedata/save_swap.h"

namespace kelvane::savedata {

bool copy_save_files(int from, const std::string& source_shown, int to, std::string_view steps, std::string& error) {
    std::vector<std::string> names;
    int list_error = 0;
    if (!platform::list_folder_at(from, names, list_error)) {
        error = "cannot read " + source_shown + ": " + reason(list_error);
        return false;
    }
    struct Written {
        std::string name;
        platform::UniqueHandle handle;
    };
    std::vector<Written> written;
    written.reserve(names.size());
    for (const std::string& name : names) {
        int copy_error = 0;
        const platform::UniqueHandle file(platform::open_regular_at(from, name, copy_error));
        if (file.get() < 0) {
            if (copy_error == ELOOP || copy_error == EINVAL || copy_error == ENOENT) {
                continue;
            }
            error = "cannot copy " + name + ": " + reason(copy_error);
            return false;
        }
        struct stat info {};
        copy_error = ::fstat(file.get(), &info) == 0 ? save_step_error(std::string(steps) + "copy " + name) : errno;
        const int copy = copy_error == 0 ? platform::copy_new_file_unflushed_at(file.get(), to, name, copy_error) : -1;
        if (copy < 0) {
            error = "cannot copy " + name + ": " + reason(copy_error);
            return false;
        }
        written.push_back({name, platform::UniqueHandle(copy)});
        // The copy keeps the time the save was written, which lists show; a
        // time that cannot be set is no reason to stop.
        const struct timespec times[2] = {info.st_atim, info.st_mtim};
        (void)::futimens(copy, times);
    }
    // Every file written first and then every one flushed: the flushes
    // after the first mostly find their file already on the disk.
    for (Written& file : written) {
        int sync_error = save_step_error(std::string(steps) + "flush " + file.name);
        if (sync_error != 0 || !platform::sync_handle(file.handle.get(), sync_error)) {
            error = "cannot copy " + file.name + ": " + reason(sync_error);
            return false;
        }
    }
    return true;
}

}  // namespace kelvane::savedata
