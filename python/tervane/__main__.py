"""``python -m tervane`` and the ``tervane`` console script: the command-line tool."""
import sys


def main(argv=None):
    from tervane.cli import main as cli_main

    return cli_main(argv)


if __name__ == "__main__":
    sys.exit(main())
