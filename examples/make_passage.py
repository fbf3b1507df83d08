"""Long texts for `trellisk score --locate` and `trellisk show`: one holds a passage that follows the key.

Writes two texts as JSON Lines, {"id": ..., "tokens": [...]}, of --length ids each from a Zipf
background. In the first, the ids --at .. --at + --passage - 1 follow the key from key row --row on:
the passage is made as the quickstart's keyed source makes a text, at step t choosing among a few
background candidates the one whose entry in key row (--row + t) mod n is largest, and then a tenth
of its ids are replaced by background ones. The second text never sees the key. Everything comes from
--seed; nothing is downloaded.

Usage:
    trellisk keygen --rows 256 --vocab 4096 --seed 1 -o key.npy
    python examples/make_passage.py --key key.npy -o long.jsonl
    trellisk score long.jsonl --key key.npy -o found.csv --window 100 --locate --n-runs 99 --seed 1
    trellisk show long.jsonl --key key.npy --row 0 --window 100 --png passage.png --seed 1
"""

import argparse
import json

import numpy as np

CANDIDATES = 8
EDITED = 0.1  # of the passage's ids, replaced by background ones


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--key", required=True, help="the key the passage follows (a 2-D .npy)")
    parser.add_argument("-o", "--output", default="long.jsonl", help="where to write (default: %(default)s)")
    parser.add_argument("--length", type=int, default=1000, help="ids a text (default: %(default)s)")
    parser.add_argument("--passage", type=int, default=120, help="ids of the passage (default: %(default)s)")
    parser.add_argument("--at", type=int, default=600, help="where the passage starts (default: %(default)s)")
    parser.add_argument("--row", type=int, default=40, help="the key row it starts at (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=3, help="seed of the texts (default: %(default)s)")
    args = parser.parse_args()
    if not 0 <= args.at <= args.length - args.passage:
        parser.error("the passage must lie within the text: 0 <= --at <= --length - --passage")

    key = np.load(args.key, mmap_mode="r", allow_pickle=False)
    rows, vocab_size = key.shape
    rng = np.random.default_rng(args.seed)
    weights = 1.0 / np.arange(1, vocab_size + 1)
    background = weights / weights.sum()

    text = rng.choice(vocab_size, size=args.length, p=background)
    steps = np.arange(args.passage)
    candidates = rng.choice(vocab_size, size=(args.passage, CANDIDATES), p=background)
    values = key[((args.row + steps) % rows)[:, None], candidates]
    passage = candidates[steps, values.argmax(axis=1)]
    edited = rng.random(args.passage) < EDITED
    passage[edited] = rng.choice(vocab_size, size=int(edited.sum()), p=background)
    text[args.at:args.at + args.passage] = passage
    null = rng.choice(vocab_size, size=args.length, p=background)
    with open(args.output, "w") as out:
        out.write(json.dumps({"id": "with-passage", "tokens": text.tolist()}) + "\n")
        out.write(json.dumps({"id": "without", "tokens": null.tolist()}) + "\n")
    print(f"wrote {args.output}: two texts of {args.length} ids; the first follows the key from key row "
          f"{args.row} at ids {args.at} .. {args.at + args.passage - 1} ({int(edited.sum())} of them replaced)")


if __name__ == "__main__":
    main()
