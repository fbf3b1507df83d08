"""A tiny example corpus for `trellisk score`: texts that follow a key and texts that do not, as JSON Lines.

Each line is {"id": "keyed-0001", "tokens": [...]}. A keyed text is made as the quickstart's keyed
source makes it: at step t it draws a few candidate ids from a Zipf background and keeps the one whose
entry in key row t mod n is largest; a null text draws from the same background without the key. A
few malformed lines at the end show what the command does with bad rows (each gets its own error).

Usage:
    trellisk keygen --rows 256 --vocab 4096 -o key.npy
    python examples/make_corpus.py --key key.npy -o corpus.jsonl
    trellisk score corpus.jsonl --key key.npy -o scores.csv
"""

import argparse
import json

import numpy as np

CANDIDATES = 8


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--key", required=True, help="the key the keyed texts follow (a 2-D .npy)")
    parser.add_argument("-o", "--output", default="corpus.jsonl", help="where to write (default: %(default)s)")
    parser.add_argument("--texts", type=int, default=50, help="texts of each kind (default: %(default)s)")
    parser.add_argument("--length", type=int, default=100, help="tokens a text (default: %(default)s)")
    parser.add_argument("--no-bad-lines", action="store_true", help="leave out the malformed lines")
    parser.add_argument("--seed", type=int, default=7, help="seed of the texts (default: %(default)s)")
    args = parser.parse_args()

    key = np.load(args.key, mmap_mode="r", allow_pickle=False)
    rows, vocab_size = key.shape
    rng = np.random.default_rng(args.seed)
    weights = 1.0 / np.arange(1, vocab_size + 1)
    background = weights / weights.sum()
    steps = np.arange(args.length)
    with open(args.output, "w") as out:
        for number in range(args.texts):
            candidates = rng.choice(vocab_size, size=(args.length, CANDIDATES), p=background)
            values = key[(steps % rows)[:, None], candidates]
            keyed = candidates[steps, values.argmax(axis=1)]
            null = rng.choice(vocab_size, size=args.length, p=background)
            out.write(json.dumps({"id": f"keyed-{number:04d}", "tokens": keyed.tolist()}) + "\n")
            out.write(json.dumps({"id": f"null-{number:04d}", "tokens": null.tolist()}) + "\n")
        if not args.no_bad_lines:
            out.write('{"id": "too-short", "tokens": []}\n')
            out.write(json.dumps({"id": "unknown-id", "tokens": [1, 2, vocab_size]}) + "\n")
            out.write('{"id": "cut-off", "tokens": [1, 2, 3\n')
    kinds = "" if args.no_bad_lines else " and 3 malformed lines"
    print(f"wrote {args.output}: {args.texts} keyed and {args.texts} null texts of {args.length} tokens{kinds}")


if __name__ == "__main__":
    main()
