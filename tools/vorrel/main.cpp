// vorrel: the desktop program. The session core of vorreld with a status-bar
// icon and menu, the login window, notices and questions (see GuiApp.h).
//
//   vorrel [--port N] [--listen ADDR] [--no-dnssd] [--nfs] [--management PORT]
//
// The data folder is ${XDG_DATA_HOME:-$HOME/.local/share}/org.vorrel.Vorrel.
// Prints "port P" and "id ID", "advertised P" once devices on the network can
// find it, "management port P" with --management (the management channel on
// 127.0.0.1 as vorreld runs it; 0: any free port), then the core's event
// lines as vorreld does. SIGTERM, SIGINT,
// SIGHUP (and SIGABRT from another process) end the session and the program
// with status 0; a start that fails ends with 255 after its notice. A data
// folder another instance holds, or settings there that cannot be read, end
// the start at once with an error line and status 1.
#include "GuiApp.h"
#include "SocketUtils.h"
#include "StopSignals.h"

#include <cstdio>
#include <cstdlib>
#include <wx/app.h>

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

int main(int argc, char **argv)
{
    GuiApp::Options options;
    std::string error;
    if (!GuiApp::parseArguments(argc, argv, options, error)) {
        std::fprintf(stderr, "error: %s\n", error.c_str());
        return 2;
    }
    // Before any thread starts (the toolkit's, libfuse's, the core's): every
    // thread inherits the mask and one thread takes the signals.
    StopSignals::block();
    ignoreSigPipe();
    setenv("AVAHI_COMPAT_NOWARN", "1", 0);
    StopSignals::startWaiting([](int signal) { GuiApp::stopSignal(signal); });
    wxApp::SetInstance(new GuiApp(options));
    // The toolkit's own options are not offered: only the program's name.
    int toolkitArgc = 1;
    const int status = wxEntry(toolkitArgc, argv);
    return GuiApp::refusedStartStatus() != 0 ? GuiApp::refusedStartStatus() : status;
}
