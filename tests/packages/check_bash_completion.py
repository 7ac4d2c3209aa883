"""qx318's bash completion offers every subcommand and every option the
tool's --help lists (the registration of its one table of subcommands), at
the level where each applies, no subcommand the tool does not have, and
completes a prefix to the one word it starts.

Usage: check_bash_completion.py TOOL COMPLETION_SCRIPT"""

import sys

from cli_help import complete as complete_with
from cli_help import prefix_problems, report, walk


def complete(script, words):
    return complete_with(script, "_qx318", words)


def main(tool, script):
    problems = []
    global_options = None
    for command, options, subcommands in walk(tool):
        if global_options is None:
            global_options = set(options)
        offered = complete(script, ["qx318", *command, "-"])
        wanted = set(options) | global_options
        problems += [f"qx318 {' '.join(command)} -<TAB> lacks {o}" for o in sorted(wanted - offered)]
        if subcommands:
            offered = complete(script, ["qx318", "--simulate", *command, ""])
            problems += [f"qx318 {' '.join(command)} <TAB> lacks {s}"
                         for s in subcommands if s not in offered]
            # The tool's table of subcommands is the one list: a word it
            # does not have is a stale one.
            problems += [f"qx318 {' '.join(command)} <TAB> offers {s}, which the tool has not"
                         for s in sorted(offered - set(subcommands))]
    # A prefix completes to its one word, and an option's value is not
    # taken for a subcommand.
    cases = [(["qx318", "mea"], {"measure"}),
             (["qx318", "param", "re"], {"restore"}),
             (["qx318", "-a", "2", "angle", "s"], {"save"}),
             (["qx318", "measure", "--pl"], {"--plot"}),
             (["qx318", "--baud", "1152"], {"115200"})]
    problems += prefix_problems(script, "_qx318", cases)
    return report(script, problems)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
