"""Our vCard export read by an independent parser (python3-vobject), and
what that parser writes of it read back by us, field for field.

Usage: /usr/bin/python3 vobject_check.py <vcard_export_sample>
Exits 77 (skipped) when the vobject module is not installed.
"""
import subprocess
import sys
import tempfile

try:
    import vobject
except ImportError:
    print("python3-vobject is not installed")
    sys.exit(77)

sample = sys.argv[1]
workdir = tempfile.TemporaryDirectory()
folder = workdir.name
subprocess.run([sample, folder], check=True)

failures = []


def check(what, got, want):
    if got != want:
        failures.append("%s: got %r, want %r" % (what, got, want))


for name, version in (("export3.vcf", "3.0"), ("export4.vcf", "4.0")):
    with open("%s/%s" % (folder, name), "rb") as f:
        raw = f.read()
    for line in raw.split(b"\r\n"):
        if len(line) > 75:
            failures.append("%s: a line of %d octets" % (name, len(line)))
    # Raises on anything it cannot parse.
    cards = list(vobject.readComponents(raw.decode("utf-8"), ignoreUnreadable=False))
    check(name + " cards", len(cards), 4)
    by_name = {c.fn.value: c for c in cards}
    check(name + " names", sorted(by_name), sorted(["张三", "李三", "欧阳修文", "John Smith"]))
    for c in cards:
        check(name + " version", c.version.value, version)
        check(name + " uid", c.uid.value.startswith("urn:uuid:"), True)
    full = by_name["欧阳修文"]
    check(name + " N", (full.n.value.family, full.n.value.given), ("欧阳", "修文"))
    tels = {tuple(sorted(t.params.get("TYPE", []))): t.value for t in full.contents["tel"]}
    check(name + " mobile", tels.get(("CELL",) if version == "3.0" else ("cell",)), "值11, a;b\\c")
    check(name + " note", full.note.value.startswith("第一行\n很长的备注，"), True)
    check(name + " note length", len(full.note.value), 4 + 6 * 30)
    check(name + " org", full.org.value, ["值24, a;b\\c", "值36, a;b\\c"])
    check(name + " QQ", full.contents["x-qq"][0].value, "值18, a;b\\c")
    check(name + " categories", full.categories.value, ["朋友"])
    smith = by_name["John Smith"]
    check(name + " group path", smith.categories.value, ["同事/项目\\/甲"])
    check(name + " text birthday", smith.bday.params.get("VALUE"), ["text"])

    if version == "3.0":
        # The round trip: vobject writes the cards again in its own way (its
        # property order, folding and escaping), and we read every field back.
        again = "%s/vobject3.vcf" % folder
        with open(again, "w", encoding="utf-8", newline="") as f:
            for c in cards:
                f.write(c.serialize())
        back = subprocess.run([sample, "--compare", folder, again], capture_output=True, text=True)
        if back.returncode != 0:
            failures.append("read back from vobject:\n" + back.stdout + back.stderr)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("vobject read both exports")
