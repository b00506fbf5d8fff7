#!/usr/bin/python3
"""Writes release packages, good and hostile, as gzip tar files.

    hostile_corpus.py OUTDIR OUTSIDE

OUTSIDE is a directory that must stay untouched: links and absolute names
point into it. Each case is OUTDIR/<name>.tar.gz."""
import io
import os
import sys
import tarfile


def entry(tf, name, data=b"", type=tarfile.REGTYPE, mode=0o644, link=""):
    ti = tarfile.TarInfo(name)
    ti.type = type
    ti.mode = mode
    ti.linkname = link
    if type == tarfile.REGTYPE:
        ti.size = len(data)
        tf.addfile(ti, io.BytesIO(data))
    else:
        tf.addfile(ti)


def directory(tf, name):
    entry(tf, name, type=tarfile.DIRTYPE, mode=0o755)


class Zeros(io.RawIOBase):
    """n zero bytes without holding them in memory."""

    def __init__(self, n):
        self.left = n

    def readable(self):
        return True

    def readinto(self, b):
        k = min(len(b), self.left)
        b[:k] = bytes(k)
        self.left -= k
        return k


def cases(outside):
    def good(tf):
        directory(tf, "velto-probe")
        entry(tf, "velto-probe/VERSION", b"9.9.9\n")
        directory(tf, "velto-probe/systemd")
        entry(tf, "velto-probe/systemd/velto-probe.service", b"[Unit]\n")
    yield "good", good
    yield "dot_slash", lambda tf: (entry(tf, "./velto-probe/VERSION", b"1\n"),
                                   entry(tf, "./velto-probe/./sysctl//90-velto.conf", b"x\n"))
    yield "only_top", lambda tf: directory(tf, "velto-probe")
    yield "empty", lambda tf: None
    yield "dotdot", lambda tf: entry(tf, "velto-probe/../evil", b"x")
    yield "dotdot_deep", lambda tf: entry(tf, "velto-probe/a/../../../evil", b"x")
    yield "absolute", lambda tf: entry(tf, outside + "/abs", b"x")
    yield "other_top", lambda tf: (entry(tf, "velto-probe/VERSION", b"1"), entry(tf, "other/VERSION", b"1"))
    yield "symlink_dir", lambda tf: (entry(tf, "velto-probe/d", type=tarfile.SYMTYPE, link=outside),
                                     entry(tf, "velto-probe/d/f", b"inside"))
    yield "symlink_file", lambda tf: (entry(tf, "velto-probe/f", type=tarfile.SYMTYPE, link=outside + "/f"),
                                      entry(tf, "velto-probe/f", b"inside"))
    yield "hardlink", lambda tf: entry(tf, "velto-probe/h", type=tarfile.LNKTYPE, link=outside + "/h")
    yield "device", lambda tf: entry(tf, "velto-probe/null", type=tarfile.CHRTYPE)
    yield "fifo", lambda tf: entry(tf, "velto-probe/fifo", type=tarfile.FIFOTYPE)
    yield "setuid", lambda tf: (entry(tf, "velto-probe/velto-probe", b"#!/bin/sh\n", mode=0o6755),
                                entry(tf, "velto-probe/sticky", b"x", mode=0o1777),
                                entry(tf, "velto-probe/nomode", b"x", mode=0))

    def bomb(tf):
        ti = tarfile.TarInfo("velto-probe/bomb")
        ti.size = 64 << 20
        tf.addfile(ti, Zeros(ti.size))
    yield "bomb", bomb
    yield "many", lambda tf: [entry(tf, "velto-probe/f%d" % i, b"x") for i in range(50)]


def main(outdir, outside):
    os.makedirs(outdir, exist_ok=True)
    for name, fill in cases(outside):
        with tarfile.open(os.path.join(outdir, name + ".tar.gz"), "w:gz", format=tarfile.GNU_FORMAT) as tf:
            fill(tf)
    with open(os.path.join(outdir, "not_gzip.tar.gz"), "wb") as f:
        f.write(b"this is not a package\n")
    # A good package's entries, but uncompressed or in another compression.
    good = dict(cases(outside))["good"]
    for name, mode in (("plain_tar", "w"), ("bzip2_tar", "w:bz2"), ("xz_tar", "w:xz")):
        with tarfile.open(os.path.join(outdir, name + ".tar.gz"), mode, format=tarfile.GNU_FORMAT) as tf:
            good(tf)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
