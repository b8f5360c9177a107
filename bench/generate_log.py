#!/usr/bin/env python3
"""Writes a synthetic Common Log Format access log of about SIZE bytes.

Clients are drawn from a few hundred documentation-range addresses (or,
with --names, host names under example.net), so the log looks like a busy
server's without naming any real host.
"""
import random
import sys


def main() -> None:
    if len(sys.argv) not in (4, 5) or (len(sys.argv) == 5 and sys.argv[4] != "--names"):
        sys.exit("usage: generate_log.py OUTPUT SIZE_BYTES DISTINCT_CLIENTS [--names]")
    path, size, distinct = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(20261222)
    nets = ["192.0.2.", "198.51.100.", "203.0.113."]
    if len(sys.argv) == 5:
        # Host names: a log with nothing to look up, for the copy path.
        clients = [f"client-{i}.example.net" for i in range(distinct)]
    else:
        clients = [f"{nets[i % 3]}{i // 3 % 256}" for i in range(distinct)]
    paths = ["/", "/index.html", "/css/site.css", "/img/logo.png", "/api/v1/items?page=2",
             "/download/report.pdf", "/robots.txt", "/favicon.ico"]
    agents = ["Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/131.0",
              "curl/8.5.0", "ExampleBot/2.1 (+https://bot.example/)"]
    written = 0
    with open(path, "w", encoding="ascii", newline="\n") as out:
        block = []
        while written < size:
            line = (f'{rng.choice(clients)} - - [21/Dec/2026:08:{rng.randrange(60):02d}:'
                    f'{rng.randrange(60):02d} +0000] "GET {rng.choice(paths)} HTTP/1.1" '
                    f'{rng.choice((200, 200, 200, 304, 404))} {rng.randrange(100000)} '
                    f'"https://www.example.org/" "{rng.choice(agents)}"\n')
            block.append(line)
            written += len(line)
            if len(block) == 10000:
                out.write("".join(block))
                block.clear()
        out.write("".join(block))


if __name__ == "__main__":
    main()
