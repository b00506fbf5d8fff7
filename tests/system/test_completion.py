"""The bash completion: commands first, then the chosen command's flags."""
import subprocess

import pytest

from conftest import ROOT

SCRIPT = ROOT / "tools" / "completion" / "velto-probe.bash"


def complete(line, cwd):
    """The completions bash offers for the command line `line` (cursor at its end)."""
    prog = f"""
source {SCRIPT}
COMP_LINE={line!r}
read -ra COMP_WORDS <<<"$COMP_LINE"
[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=("")
COMP_CWORD=$((${{#COMP_WORDS[@]}} - 1))
COMP_POINT=${{#COMP_LINE}}
_velto_probe velto-probe "${{COMP_WORDS[COMP_CWORD]}}" "${{COMP_WORDS[COMP_CWORD-1]}}"
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", prog], capture_output=True, text=True, cwd=cwd)
    assert r.returncode == 0, r.stderr
    return sorted(x for x in r.stdout.split("\n") if x)


CASES = [
    ("velto-probe ", ["agentd", "diag", "enroll", "help", "install", "run", "status", "uninstall", "update",
                      "version"]),
    ("velto-probe st", ["status"]),
    ("velto-probe status -", ["--json"]),
    ("velto-probe u", ["uninstall", "update"]),
    ("velto-probe install --s", ["--sources", "--ssh-port"]),
    ("velto-probe enroll --name x --f", ["--force-firewall"]),
    ("velto-probe install --name ", []),
    ("velto-probe uninstall -", ["--purge"]),
    ("velto-probe update ", ["--file", "--force", "--version"]),
    ("velto-probe update --f", ["--file", "--force"]),
    ("velto-probe update --file ", ["pkg_v1_linux.tar.gz", "sub"]),
    ("velto-probe diag ", []),
]


@pytest.mark.parametrize("line,want", CASES, ids=[c[0] for c in CASES])
def test_completion(tmp_path, line, want):
    (tmp_path / "pkg_v1_linux.tar.gz").write_text("")
    (tmp_path / "notes.txt").write_text("")
    (tmp_path / "sub").mkdir()
    assert complete(line, tmp_path) == want
