"""The program starts on every supported system: tools/release/check-symbols
passes the built program and refuses programs that need a newer glibc, a
newer libcurl or a library outside the allow-list."""
import subprocess

import pytest

from conftest import BIN, NOT_PORTABLE, PORTABLE, ROOT

CHECK = ROOT / "tools" / "release" / "check-symbols"


def check(*args):
    return subprocess.run([str(CHECK), *map(str, args)], capture_output=True, text=True)


@pytest.mark.skipif(not PORTABLE, reason=NOT_PORTABLE)
def test_built_program_passes():
    r = check("--sources", ROOT / "src", BIN)
    assert r.returncode == 0, r.stdout + r.stderr


# Each planted program uses one thing the oldest system (Ubuntu 22.04) lacks;
# the check must name it. (name, compiler, source, link flags, complaint)
PLANTED = [
    ("glibc_2_36", "gcc", "#include <stdlib.h>\nint main(void){return (int)arc4random();}\n", [],
     "arc4random@GLIBC_2.36: newer than GLIBC_2.35"),
    ("curl_7_83", "gcc", "#include <curl/curl.h>\nint main(void){struct curl_header*h;"
     "return curl_easy_header(0,\"x\",0,CURLH_HEADER,-1,&h);}\n", ["-lcurl"],
     "curl_easy_header: libcurl function newer than curl 7.81"),
    ("shared_yaml", "gcc", "int main(void){return 0;}\n", ["-Wl,--no-as-needed", "-lyaml-cpp"],
     "needs libyaml-cpp.so.0.7: not on the allow-list"),
    ("shared_libstdcxx", "g++", "#include <string>\nint main(){return (int)std::to_string(7).size()-1;}\n", [],
     "needs libstdc++.so.6: not on the allow-list"),
]


@pytest.mark.parametrize("name,compiler,source,libs,complaint", PLANTED, ids=[p[0] for p in PLANTED])
def test_planted_program_refused(tmp_path, name, compiler, source, libs, complaint):
    src = tmp_path / (name + (".c" if compiler == "gcc" else ".cpp"))
    src.write_text(source)
    prog = tmp_path / name
    cc = subprocess.run([compiler, str(src), "-o", str(prog), *libs], capture_output=True, text=True)
    assert cc.returncode == 0, cc.stderr
    r = check(prog)
    assert r.returncode == 1
    assert complaint in r.stdout, r.stdout


def test_newer_curl_option_in_sources_refused(tmp_path):
    (tmp_path / "a.cpp").write_text("void f(CURL* c) {\n  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, \"https\");\n}\n")
    r = check("--sources", tmp_path, BIN)
    assert r.returncode == 1
    assert "a.cpp:2: CURLOPT_PROTOCOLS_STR needs curl 7.85.0" in r.stdout, r.stdout


def test_unreadable_program_is_an_error(tmp_path):
    junk = tmp_path / "junk"
    junk.write_text("not an ELF file\n")
    r = check(junk)
    assert r.returncode != 0
