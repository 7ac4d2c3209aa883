"""qx318-mqtt's bash completion offers every option the program's --help
lists, and completes a prefix to the one word it starts.

Usage: check_gateway_completion.py PROGRAM COMPLETION_SCRIPT"""

import subprocess
import sys

from cli_help import report, walk


def complete(script, words):
    line = " ".join(f"'{w}'" for w in words)
    program = (f"source '{script}'; COMP_WORDS=({line}); COMP_CWORD={len(words) - 1}; "
               "_qx318_mqtt; printf '%s\\n' \"${COMPREPLY[@]}\"")
    done = subprocess.run(["bash", "-c", program], capture_output=True, text=True, check=True,
                          timeout=30)
    return set(done.stdout.split())


def main(program, script):
    problems = []
    for _, options, _ in walk(program):
        offered = complete(script, ["qx318-mqtt", "-"])
        problems += [f"qx318-mqtt -<TAB> lacks {o}" for o in sorted(set(options) - offered)]
    cases = [(["qx318-mqtt", "--measure-e"], {"--measure-every"}),
             (["qx318-mqtt", "--broker", "mqtts"], {"mqtts://"}),
             (["qx318-mqtt", "--baud", "1152"], {"115200"})]
    for words, expected in cases:
        offered = complete(script, words)
        if offered != expected:
            problems.append(f"{' '.join(words)}<TAB> offers {sorted(offered)}, not {sorted(expected)}")
    return report(script, problems)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
