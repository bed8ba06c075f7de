// main() of the window tests: an Xvfb of the program's own, the toolkit on
// it, then the tests (see GuiTestEnv.h). Listing the tests needs neither.
#include "GuiTestEnv.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The window toolkit and the libraries under it keep what they allocate once
// for the life of the process.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
           "leak:libharfbuzz.so\nleak:libatk\nleak:libdbus-1.so\nleak:libX11.so\nleak:libwx_\n"
           "leak:libgdk_pixbuf\nleak:libEGL\nleak:libepoxy\n";
}
#endif

namespace guitest {
namespace {

std::string gDisplay;
pid_t gServer = -1;

class GuiTestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

void stopServer()
{
    if (gServer > 0) {
        ::kill(gServer, SIGTERM);
        int status = 0;
        while (::waitpid(gServer, &status, 0) < 0 && errno == EINTR) {
        }
        gServer = -1;
    }
}

// Starts Xvfb and waits (up to a minute: a loaded machine) for its display
// number on the pipe.
bool startServer(std::string &error)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        error = std::strerror(errno);
        return false;
    }
    if (child == 0) {
        // Ends with the test program, however that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(1);
        ::dup2(fds[1], 3); // not close-on-exec any more
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::closefrom(4);
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24",
                 static_cast<char *>(nullptr));
        ::_exit(127);
    }
    gServer = child;
    ::close(fds[1]);
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (number.empty() || number.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0)
            continue;
        char c;
        if (::read(fds[0], &c, 1) != 1)
            break;
        number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty() || number.back() != '\n') {
        error = "Xvfb gave no display (is it installed? scripts/install-deps installs it)";
        stopServer();
        return false;
    }
    number.pop_back();
    gDisplay = ":" + number;
    return true;
}

} // namespace

const std::string &display()
{
    return gDisplay;
}

void settle()
{
    pumpUntil([] { return true; });
    for (int i = 0; i < 3; i++) {
        wxTheApp->ProcessPendingEvents();
        wxTheApp->Yield(true);
        wxTheApp->ProcessIdle();
    }
}

} // namespace guitest

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    std::string error;
    if (!guitest::startServer(error)) {
        std::fprintf(stderr, "error: %s\n", error.c_str());
        return 1;
    }
    ::setenv("DISPLAY", guitest::display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    // No accessibility bus and no desktop settings service to wait for.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // asctime's text in the menu tables.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    wxApp::SetInstance(new guitest::GuiTestApp);
    int wxArgc = 1;
    if (!wxEntryStart(wxArgc, argv)) {
        std::fprintf(stderr, "error: the window toolkit did not start on %s\n", guitest::display().c_str());
        guitest::stopServer();
        return 1;
    }
    const int result = RUN_ALL_TESTS();
    guitest::settle();
    wxEntryCleanup();
    guitest::stopServer();
    return result;
}
