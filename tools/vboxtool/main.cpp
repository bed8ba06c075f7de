// vboxtool: test tool for the VirtualBox file rewriters.
//   vboxtool patch-sav FILE FROM TO     rewrite the shared-folder paths of one saved state
//   vboxtool patch-home VBOXHOME FROM TO  the whole settings-and-saved-states rewrite of a home
// Exit status: 0 done (also when there was nothing to do), 1 with one
// "error: ..." line per refused file (each left as it was), 2 usage error.
#include "MountPathPlaceholder.h"
#include "SharedFoldersVBoxSav.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

int usage()
{
    fprintf(stderr, "usage: vboxtool patch-sav FILE FROM TO\n"
                    "       vboxtool patch-home VBOXHOME FROM TO\n"
                    "exit status: 0 success, 1 failure, 2 usage error\n");
    return 2;
}

int patchSav(const std::string &path, const std::string &from, const std::string &to)
{
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        fprintf(stderr, "error: %s: %s\n", folder.c_str(), strerror(errno));
        return 1;
    }
    SavPatchOutcome outcome = patchSavedState(dir, name, from, to);
    ::close(dir);
    switch (outcome.result) {
    case SavPatchResult::Rewritten:
        printf("rewritten %s (%+lld bytes)\n", path.c_str(), (long long)outcome.delta);
        return 0;
    case SavPatchResult::Unchanged:
        printf("unchanged %s\n", path.c_str());
        return 0;
    case SavPatchResult::Refused:
        break;
    }
    fprintf(stderr, "error: %s: %s\n", path.c_str(), outcome.error.c_str());
    return 1;
}

int patchHome(const std::string &home, const std::string &from, const std::string &to)
{
    VBoxPatchReport report = patchVBoxHome(home, from, to);
    if (!report.homeOpened) {
        fprintf(stderr, "error: %s: cannot open the VirtualBox home\n", home.c_str());
        return 1;
    }
    printf("rewritten %d unchanged %d failed %zu%s\n", report.rewritten, report.unchanged, report.errors.size(),
           report.settingsFound ? "" : " (no VirtualBox.xml: settings files left alone)");
    for (const std::string &e : report.errors)
        fprintf(stderr, "error: %s\n", e.c_str());
    return report.errors.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5)
        return usage();
    std::string command = argv[1];
    if (command == "patch-sav")
        return patchSav(argv[2], argv[3], argv[4]);
    if (command == "patch-home")
        return patchHome(argv[2], argv[3], argv[4]);
    return usage();
}
