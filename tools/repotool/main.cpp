// repotool: the project's own test and maintenance tool for repositories.
#include "RepoCommand.h"

#include "Log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

// Written to stdout when help was asked for and to stderr when the command is missing. The
// registry is a map, so commands appear sorted by name.
static void printHelp(FILE *out)
{
    fprintf(out, "usage: repotool COMMAND [options] ARGS\n\ncommands:\n");
    for (auto &[name, cmd] : commandRegistry())
        fprintf(out, "  %-44s %s\n", cmd.usage.c_str(), cmd.summary.c_str());
    fprintf(out, "\nexit status: 0 success, 1 failure, 2 usage error\n");
}

// Starts at argv[2], after the program and command names. Options may stand before or after
// positional arguments, and each takes a value, as "--rev 7" or "--rev=7".
static RepoArgs parseArgs(const RepoCommand &cmd, int argc, char **argv)
{
    RepoArgs args;
    bool optionsDone = false;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        // After a bare "--" everything is positional, so a folder whose name starts with "--" can
        // still be given.
        if (!optionsDone && a == "--") {
            optionsDone = true;
        } else if (!optionsDone && a.size() > 2 && a.compare(0, 2, "--") == 0) {
            std::string name = a, value;
            // Split at the first '=', so "--password-file=a=b" gives the value "a=b", and
            // "--flags=" gives an empty value without using up the next argument.
            size_t eq = a.find('=');
            bool takesValue = false;
            if (eq != std::string::npos) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
                takesValue = true;
            }
            bool known = false;
            for (auto &o : cmd.valueOptions)
                known |= (o == name);
            if (!known)
                throw UsageError("unknown option " + name);
            if (!takesValue) {
                if (i + 1 >= argc)
                    throw UsageError(name + " needs a value");
                value = argv[++i];
            }
            // When an option is repeated, the last value wins.
            args.options[name] = value;
        } else {
            args.positional.push_back(a);
        }
    }
    return args;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        printHelp(stderr);
        return 2;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        printHelp(stdout);
        return 0;
    }
    auto it = commandRegistry().find(name);
    if (it == commandRegistry().end()) {
        fprintf(stderr, "error: unknown command %s (see repotool --help)\n", name.c_str());
        return 2;
    }
    // The diagnostic log (repairs, store errors) goes to debug.log in this folder.
    if (const char *folder = getenv("REPOTOOL_LOG_DIR"))
        openLogFile(folder);
    // Covers parsing as well as the command. UsageError is caught first because it also derives
    // from std::exception; in the other order it would exit with 1 and print no usage line.
    try {
        RepoArgs args = parseArgs(it->second, argc, argv);
        return it->second.run(args);
    } catch (const UsageError &e) {
        fprintf(stderr, "error: %s\nusage: repotool %s\n", e.what(), it->second.usage.c_str());
        return 2;
    } catch (const std::exception &e) {
        fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
