"""The demo of scripts/run: what the installed module offers so far."""

import kestrix


def main() -> None:
    print(f"kestrix {kestrix.__version__}")
    print("names:", ", ".join(kestrix.__all__) if kestrix.__all__ else "(none yet)")


if __name__ == "__main__":
    main()
