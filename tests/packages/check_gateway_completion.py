"""qx318-mqtt's bash completion offers every option the program's --help
lists, and completes a prefix to the one word it starts.

Usage: check_gateway_completion.py PROGRAM COMPLETION_SCRIPT"""

import sys

from cli_help import complete, prefix_problems, report, walk

FUNCTION = "_qx318_mqtt"


def main(program, script):
    problems = []
    offered = complete(script, FUNCTION, ["qx318-mqtt", "-"])
    for _, options, _ in walk(program):
        problems += [f"qx318-mqtt -<TAB> lacks {o}" for o in sorted(set(options) - offered)]
    problems += prefix_problems(script, FUNCTION,
                                [(["qx318-mqtt", "--measure-e"], {"--measure-every"}),
                                 (["qx318-mqtt", "--broker", "mqtts"], {"mqtts://"}),
                                 (["qx318-mqtt", "--baud", "1152"], {"115200"}),
                                 (["qx318-mqtt", "--rs485", "s"], {"software"}),
                                 (["qx318-mqtt", "--rts-delay-b"], {"--rts-delay-before"})])
    return report(script, problems)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
