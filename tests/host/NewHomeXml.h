// The VirtualBox.xml that a new VirtualBox home gets, byte for byte, for the
// tests that check it.
#pragma once

#include <string>

namespace hosttest {

// `escapedFolder`: the home's path as it stands in the attribute (&, <, >
// and " as entities).
inline std::string newHomeXml(const std::string &escapedFolder)
{
    return "<?xml version=\"1.0\"?>\n"
           "<VirtualBox xmlns=\"http://www.virtualbox.org/\" version=\"1.12-macosx\">\n"
           "  <Global>\n"
           "    <SystemProperties defaultMachineFolder=\"" +
           escapedFolder +
           "\"/>\n"
           "  </Global>\n"
           "</VirtualBox>";
}

} // namespace hosttest
