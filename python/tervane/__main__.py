"""Command-line entry point."""
import sys


def main(argv=None):
    from tervane.demo import main as demo_main

    return demo_main()


if __name__ == "__main__":
    sys.exit(main())
