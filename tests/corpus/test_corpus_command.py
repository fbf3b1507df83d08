"""The command's exit statuses and one-line messages for problems with the command itself; keygen."""

import gzip
import json
import os
import pickle
import shutil
import stat
import subprocess
import sys

import numpy as np
import pytest

from corpus_support import ROWS, VOCAB, child_env, command, make_corpus, read_output, write_input


@pytest.fixture
def files(tmp_path, key_path):
    """A small corpus in every input format, and keys that are not keys."""
    sequences = make_corpus(count=4, low=6, high=7)
    write_input(tmp_path / "in.jsonl", sequences)
    write_input(tmp_path / "in.npy", sequences)
    write_input(tmp_path / "in.parquet", sequences)
    np.save(tmp_path / "ints.npy", np.zeros(5, dtype=np.int64))
    np.save(tmp_path / "objects.npy", np.array([[0.5], None], dtype=object), allow_pickle=True)
    np.save(tmp_path / "floats-in.npy", np.zeros((2, 3)))
    np.savez(tmp_path / "archive.npz", key=np.zeros((2, 2)))
    np.save(tmp_path / "big-endian.npy", np.zeros((2, 2), dtype=">f4"))
    np.save(tmp_path / "no-rows.npy", np.zeros((0, 5), dtype=np.float32))
    np.save(tmp_path / "no-columns.npy", np.zeros((3, 0), dtype=np.float32))
    with open(tmp_path / "pickled.npy", "wb") as f:
        pickle.dump([[0.5]], f)
    (tmp_path / "in.txt").write_text("")
    os.chdir(tmp_path)
    return key_path


ERRORS = [
    (["missing.jsonl"], "cannot read input missing.jsonl: No such file or directory"),
    (["in.txt"], "input in.txt: unknown format (expected a name ending in .jsonl, .jsonl.gz, .parquet, .npy)"),
    (["in.jsonl", "-o", "out.txt"], "output out.txt: unknown format (expected a name ending in .parquet, "
                                    ".jsonl, .csv)"),
    (["in.jsonl", "--key", "nokey.npy"], "cannot read key nokey.npy: No such file or directory"),
    (["in.jsonl", "--key", "ints.npy"], "key ints.npy holds a 1-D array of int64; expected a 2-D float array "
                                        "(rows x vocabulary)"),
    (["in.jsonl", "--key", "objects.npy"], "key objects.npy is not a plain .npy array of numbers (pickled data "
                                           "and arrays of objects are refused)"),
    (["in.jsonl", "--key", "pickled.npy"], "key pickled.npy is not a plain .npy array of numbers (pickled data "
                                           "and arrays of objects are refused)"),
    (["objects.npy"], "input objects.npy is not a plain .npy array of numbers (pickled data and arrays of "
                      "objects are refused)"),
    (["in.jsonl", "--key", "archive.npz"], "key archive.npz is a .npz archive, not a .npy array"),
    (["in.jsonl", "--key", "big-endian.npy"], "key big-endian.npy is stored in non-native byte order; "
                                              "save it as native float32"),
    (["in.jsonl", "--key", "no-rows.npy"], "key no-rows.npy has no rows (0 x 5): nothing can be scored against it"),
    (["in.jsonl", "--key", "no-columns.npy"], "key no-columns.npy has no columns (3 x 0): nothing can be scored "
                                              "against it"),
    (["in.jsonl", "--field", "tokns"], "no row of in.jsonl has the field 'tokns' (--field); the rows have the "
                                       "fields 'tokens'"),
    (["in.jsonl", "--id-field", "doc"], "no row of in.jsonl has the field 'doc' (--id-field); the rows have the "
                                        "fields 'tokens'"),
    (["in.parquet", "--id-field", "doc"], "input in.parquet has no column 'doc' (--id-field); its columns are "
                                          "'tokens'"),
    (["in.npy", "--field", "tokens"], "--field is for JSON Lines and Parquet inputs; in.npy is a .npy of tokens "
                                      "alone"),
    (["in.jsonl", "-o", "-", "--resume"], "--resume needs an OUTPUT file: a run to standard output keeps no "
                                          "shards"),
    (["in.jsonl", "--rows", ROWS + 1], f"--rows {ROWS + 1} exceeds the key's {ROWS} rows"),
    (["in.jsonl", "--gamma", "0.5"], "--gamma 0.5 gives no valid p-value, as every trial of the test uses gap "
                                     "cost 0: use --gamma 0, or --n-runs 0 for the statistic alone"),
    (["in.jsonl", "--gamma", "nan", "--n-runs", "9"], "--gamma nan gives no valid p-value, as every trial of "
                                                      "the test uses gap cost 0: use --gamma 0, or --n-runs 0 "
                                                      "for the statistic alone"),
    (["in.jsonl", "--n-runs", "0", "--stop-after", "5"], "--stop-after needs a p-value, and --n-runs is 0"),
    (["in.jsonl", "--send-key"], "--send-key is for a Dask cluster: use it with --scheduler or --workers"),
    (["in.parquet", "--field", "text"], "input in.parquet has no column 'text' (--field); its columns are "
                                         "'tokens'"),
    (["floats-in.npy"], "input floats-in.npy holds a 2-D array of float64; expected a 2-D integer array, "
                        "one sequence a row"),
    (["in.jsonl", "--scheduler", "nosuch://x:1"], None),  # the rest of the line is Dask's
]


@pytest.mark.parametrize("argv, message", ERRORS)
def test_command_errors_exit_2_with_one_line(files, cli, argv, message):
    argv = ["score"] + [str(a) for a in argv]
    if "--key" not in argv:
        argv += ["--key", files]
    if "-o" not in argv:
        argv += ["-o", "out.jsonl"]
    code, err = cli(*argv)
    assert code == 2
    if message is None:
        assert err.startswith("trellisk score: error: cannot reach the Dask scheduler at nosuch://x:1: ")
    else:
        assert err == f"trellisk score: error: {message}\n"
    assert err.count("\n") == 1
    assert not os.path.exists("out.jsonl") and not os.path.exists("out.jsonl.shards")


@pytest.mark.parametrize("argv, message", [
    (["score", "in.jsonl", "--key", "k.npy", "-o", "o.jsonl", "--window", "0"],
     "argument --window: expected an integer of at least 1, not '0'"),
    (["score", "in.jsonl", "--key", "k.npy", "-o", "o.jsonl", "--n-runs", "many"],
     "argument --n-runs: expected an integer of at least 0, not 'many'"),
    (["score", "in.jsonl", "--key", "k.npy", "-o", "o.jsonl", "--seed", str(2**64)],
     "argument --seed: expected an integer from 0 to 18446744073709551615, not '18446744073709551616'"),
    (["score", "in.jsonl", "-o", "o.jsonl"], "the following arguments are required: --key"),
    (["score", "in.jsonl", "--key", "k", "-o", "o.jsonl", "--workers", "2", "--scheduler", "x"],
     "argument --scheduler: not allowed with argument --workers"),
    (["keygen", "--rows", "2", "-o", "k.npy"], "the following arguments are required: --vocab"),
])
def test_argparse_errors_exit_2(argv, message, capsys):
    from trellisk_corpus.cli import main

    with pytest.raises(SystemExit) as exit:
        main(argv)
    assert exit.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1] == f"trellisk {argv[0]}: error: {message}"


@pytest.mark.parametrize("missing, argv, message", [
    ("distributed", ["in.jsonl", "--workers", "2"],
     "a Dask cluster needs Dask, which is not installed (pip install dask distributed, or the extra "
     "trellisk[dask])"),
    ("pyarrow", ["in.parquet"], "reading in.parquet needs pyarrow, which is not installed (pip install "
                                "pyarrow, or the extra trellisk[parquet])"),
    ("pyarrow", ["in.jsonl", "-o", "out.parquet"], "writing out.parquet needs pyarrow, which is not installed "
                                                   "(pip install pyarrow, or the extra trellisk[parquet])"),
])
def test_what_to_install(files, tmp_path, missing, argv, message):
    # A package that fails to import stands in for one that is not installed.
    (tmp_path / "hide" / missing).mkdir(parents=True)
    (tmp_path / "hide" / missing / "__init__.py").write_text("raise ImportError('hidden by the test')\n")
    env = child_env()
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path / "hide"), env["PYTHONPATH"]])
    if "-o" not in argv:
        argv = argv + ["-o", "out.jsonl"]
    result = command("score", *argv, "--key", files, env=env)
    assert (result.returncode, result.stderr) == (2, f"trellisk score: error: {message}\n")


def test_keygen_draws_the_law_of_the_test_and_keeps_the_key_private(tmp_path, cli):
    path = tmp_path / "k.npy"
    code, err = cli("keygen", "--rows", 3, "--vocab", 70000, "-o", path, "--seed", 11)
    assert (code, err) == (0, f"wrote {path}: 3 rows x 70,000 ids, float32, readable by its owner only\n")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    key = np.load(path, allow_pickle=False)
    assert key.dtype == np.float32 and key.shape == (3, 70000)
    assert np.array_equal(key, np.random.default_rng(11).random((3, 70000), dtype=np.float32))
    assert np.all((key >= 0) & (key < 1)) and np.all(key * 2**24 == np.floor(key * 2**24))

    before = path.read_bytes()
    assert cli("keygen", "--rows", 3, "--vocab", 5, "-o", path) == (
        2, f"trellisk keygen: error: {path} exists: pass --force to overwrite it\n")
    assert path.read_bytes() == before
    os.chmod(path, 0o644)
    assert cli("keygen", "--rows", 3, "--vocab", 5, "-o", path, "--force")[0] == 0
    assert np.load(path).shape == (3, 5) and stat.S_IMODE(os.stat(path).st_mode) == 0o600
    # Without a seed every key is new; nothing but the key is left behind.
    cli("keygen", "--rows", 2, "--vocab", 4, "-o", tmp_path / "a.npy")
    cli("keygen", "--rows", 2, "--vocab", 4, "-o", tmp_path / "b.npy")
    assert not np.array_equal(np.load(tmp_path / "a.npy"), np.load(tmp_path / "b.npy"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.npy", "b.npy", "k.npy"]


def test_the_console_script(tmp_path):
    script = shutil.which("trellisk", path=os.path.dirname(sys.executable))
    if script is None:
        pytest.skip("the trellisk script is not installed beside this interpreter")
    result = subprocess.run([script, "keygen", "--rows", "2", "--vocab", "3", "-o", str(tmp_path / "k.npy")],
                            capture_output=True, text=True, env=child_env())
    assert result.returncode == 0 and np.load(tmp_path / "k.npy").shape == (2, 3)


def test_a_progress_bar_on_a_terminal_only(tmp_path, key_path):
    import pty

    source = write_input(tmp_path / "in.jsonl", make_corpus(count=30))
    screens = {}
    for how in ("terminal", "quiet", "pipe"):
        out = tmp_path / f"{how}.jsonl"
        argv = ["score", source, "--key", key_path, "-o", out, "--n-runs", 9, "--shard-size", 1]
        if how == "pipe":
            screens[how] = command(*argv).stderr
            continue
        leader, follower = pty.openpty()
        child = subprocess.Popen([sys.executable, "-m", "trellisk_corpus", *map(str, argv)]
                                 + (["--quiet"] if how == "quiet" else []),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=follower,
                                 env=child_env())
        os.close(follower)
        seen = b""
        while True:
            try:
                piece = os.read(leader, 4096)
            except OSError:  # the child closed the terminal
                break
            if not piece:
                break
            seen += piece
        child.wait()
        os.close(leader)
        screens[how] = seen.decode()
    assert "100% 30/30 sequences" in screens["terminal"] and "/s" in screens["terminal"]
    assert "\rtrellisk score: 30 rows scored, 0 failed, in " in screens["terminal"]
    assert screens["quiet"] == ""
    assert "\r" not in screens["pipe"] and screens["pipe"].startswith("trellisk score: 30 rows scored, 0 failed")


def test_the_package_is_typed(tmp_path):
    """mypy reads the installed package's annotations (its py.typed marker) and holds callers to them."""
    pytest.importorskip("mypy", reason="mypy is not installed (pip install '.[test]')")
    usage = tmp_path / "usage.py"
    usage.write_text("from trellisk_corpus import score, __version__\n"
                     "for record in score([[1, 2]], 'key.npy', n_runs=9, ids=['a']):\n"
                     "    record.keys()\n"
                     "score([[1]], 'key.npy', n_runs='many')\n"
                     "for record in score([[1, 2]], 'key.npy'):\n"
                     "    error: str = record['error']\n"
                     "    p: float = record['p_value'] or 0.0\n"
                     "    record['nosuch']\n"
                     "version: str = __version__\n")
    result = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--ignore-missing-imports",
                             "usage.py"], capture_output=True, text=True, cwd=tmp_path,
                            env={name: value for name, value in os.environ.items()
                                 if name not in ("PYTHONPATH", "MYPYPATH")})
    assert result.returncode == 1, result.stdout
    errors = result.stdout.splitlines()[:-1]
    assert errors[0] == (
        "usage.py:4: error: Argument \"n_runs\" to \"score\" has incompatible type \"str\"; expected \"int\"  "
        "[arg-type]")
    # The records are typed: an error may be None, and there is no key beyond the columns.
    assert [line.split(": error: ")[0] for line in errors] == ["usage.py:4", "usage.py:6", "usage.py:8"], errors


def test_version_quiet_and_the_standard_streams(tmp_path, key_path):
    from trellisk_corpus import __version__

    assert (command("--version").stdout, __version__) == (f"trellisk {__version__}\n", metadata_version())
    sequences = make_corpus(count=5)
    source = write_input(tmp_path / "in.jsonl", sequences, [f"d{i}" for i in range(5)])
    with open(source) as lines:
        piped = command("score", "-", "--key", key_path, "-o", "-", "--n-runs", 9, "-q", stdin=lines)
    assert (piped.returncode, piped.stderr) == (0, "")
    assert command("score", source, "--key", key_path, "-o", tmp_path / "out.jsonl", "--n-runs", 9, "-q").stderr == ""
    def strip(rows):
        return [{name: value for name, value in row.items() if name != "p_value"} for row in rows]
    assert strip(json.loads(line) for line in piped.stdout.splitlines()) == strip(read_output(tmp_path / "out.jsonl"))
    # Gzipped JSON Lines on standard input, CSV on standard output.
    zipped = gzip.compress(open(source, "rb").read())
    result = subprocess.run([sys.executable, "-m", "trellisk_corpus", "score", "-", "--key", key_path, "-o", "-",
                             "--format", "csv", "--n-runs", "0"], input=zipped, capture_output=True, env=child_env())
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().splitlines()[0] == "index,id,length,k,n,statistic,p_value,n_runs,trials,error"
    assert len(result.stdout.decode().splitlines()) == 6
    assert result.stderr.decode().endswith("trellisk score: 5 rows scored, 0 failed, in "
                                           f"{result.stderr.decode().split(' in ')[-1].split(' s:')[0]} s: "
                                           "standard output\n")


def metadata_version():
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("trellisk")
    except PackageNotFoundError:
        return "0+unknown"


def test_what_a_bad_key_and_a_mismatched_tokenizer_are_told(tmp_path, key_path, cli):
    key = np.load(key_path)
    bad = key.copy()
    bad[0, :3] = np.nan
    bad[1, 0] = -0.5
    bad[2, :2] = 1.0
    np.save(tmp_path / "bad.npy", bad)
    source = write_input(tmp_path / "in.jsonl", make_corpus(count=3))
    code, err = cli("score", source, "--key", tmp_path / "bad.npy", "-o", tmp_path / "out.jsonl", "--n-runs", 0, "-q")
    assert (code, err) == (0, f"trellisk score: warning: key {tmp_path / 'bad.npy'} holds 6 entries outside [0, 1) "
                              "(3 NaN, 1 below 0, 2 1 or more), which a key drawn as the p-value assumes never "
                              "holds: its p-values are not valid (draw keys with trellisk keygen)\n")
    from trellisk_corpus import KeyWarning, score

    with pytest.warns(KeyWarning, match=r"^the key holds 6 entries outside \[0, 1\) \(3 NaN"):
        score([[1, 2]], bad, n_runs=0)

    # A tokenizer with more ids than the key has columns: one line names the likely cause.
    source = tmp_path / "wide.jsonl"
    source.write_text("".join(f'{{"tokens": [1, {VOCAB + i}]}}\n' for i in range(12)) + '{"tokens": [1, 2]}\n')
    code, err = cli("score", source, "--key", key_path, "-o", tmp_path / "wide-out.jsonl", "--n-runs", 0, "-q")
    assert code == 1
    assert err.splitlines()[0] == (f"trellisk score: 12 rows hold token ids outside the key's vocabulary 0 .. "
                                   f"{VOCAB - 1}: the key and the tokenizer likely do not belong together")
    assert err.splitlines()[1].startswith("trellisk score: 1 rows scored, 12 failed, in ")
    assert len(err.splitlines()) == 2
    # No row at all holds no id outside the key either.
    (tmp_path / "empty.jsonl").write_text("")
    code, err = cli("score", tmp_path / "empty.jsonl", "--key", key_path, "-o", tmp_path / "empty-out.jsonl")
    assert code == 0
    assert err.startswith("trellisk score: 0 rows scored, 0 failed, in ") and err.count("\n") == 1


def test_progress_lines_in_a_log_keep_coming_during_a_long_shard(tmp_path):
    from trellisk_corpus.keys import write_key

    key_path = str(tmp_path / "key.npy")
    write_key(key_path, 64, 1000, seed=3)
    rng = np.random.default_rng(4)
    source = tmp_path / "in.jsonl"
    # Rows of about a third of a second each on one thread, several progress periods each, at the trials'
    # speed of today: give them more trials when trials get much faster.
    source.write_text("".join(json.dumps({"tokens": rng.integers(0, 1000, 200).tolist()}) + "\n" for _ in range(6)))
    result = command("score", source, "--key", key_path, "-o", tmp_path / "out.jsonl", "--n-runs", 19999,
                     "--shard-size", 6, "--progress-every", 0.1, env=child_env(TRELLISK_NUM_THREADS="1"))
    assert result.returncode == 0, result.stderr
    lines = result.stderr.splitlines()
    progress = [line for line in lines[:-1] if " sequences " in line]
    assert len(progress) >= 3 and progress == lines[:-1], lines
    assert all(line.startswith("trellisk score: ") and line.endswith(" left") or "elapsed" in line
               for line in progress)
    # Rows finish one at a time within the one shard, and the lines say so.
    counts = sorted({int(line.split("% ")[1].split("/")[0]) for line in progress})
    assert len([c for c in counts if 0 < c < 6]) >= 2, counts
