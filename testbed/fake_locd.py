#!/usr/bin/python3
"""A fake GPS daemon (locd) for tests: the same protocol, options and modes as
fake_celld.py, on /tmp/locd.sock, answering "gps_query 1 2" with "<lat>\\n<lon>".

    fake_locd.py [--socket /tmp/locd.sock] [--answers FILE.json] [--answer QUERY=TEXT]...
                 [--mode ok|garbage|hang|fail|close] [--log FILE]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import fake_celld  # noqa: E402

LOCD_DEFAULTS = {"gps_query 1 2": "60.169900\n24.938400"}

if __name__ == "__main__":
    sys.exit(fake_celld.main(default_socket="/tmp/locd.sock", defaults=LOCD_DEFAULTS))
