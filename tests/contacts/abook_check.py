"""vCard files between us and Debian's abook, another address book.

Usage: /usr/bin/python3 abook_check.py <vcard_export_sample>
Exits 77 (skipped) when abook is not installed.

abook writes vCard 2 without a VERSION line, repeated e-mail addresses as
EMAIL;PREF;INTERNET and EMAIL;1;INTERNET, and N with the whole name twice;
every field it has must arrive in ours. It reads no folded lines and no
escapes, so of our export only the short plain values are checked.
"""
import configparser
import json
import os
import shutil
import subprocess
import sys
import tempfile

abook = shutil.which("abook") or "/usr/bin/abook"
if not os.access(abook, os.X_OK):
    print("abook is not installed")
    sys.exit(77)

sample = sys.argv[1]
workdir = tempfile.TemporaryDirectory()
folder = workdir.name
failures = []


def check(what, got, want):
    if got != want:
        failures.append("%s: got %r, want %r" % (what, got, want))


def convert(informat, infile, outformat, outfile):
    subprocess.run([abook, "--convert", "--informat", informat, "--infile", infile,
                    "--outformat", outformat, "--outfile", outfile], check=True,
                   env=dict(os.environ, HOME=folder))


# abook's file to vCard by abook, read by us.
book = os.path.join(folder, "book.abook")
with open(book, "w", encoding="utf-8") as f:
    f.write("""# abook addressbook file

[format]
program=abook
version=0.6.1

[0]
name=欧阳修文
email=ouyang@example.com,xiuwen@example.org
address=中关村大街27号
city=北京
zip=100080
country=中国
phone=010-12345678
workphone=010-87654321
fax=010-11112222
mobile=13800138000
nick=修文
url=https://example.com/~ouyang
notes=喜欢喝茶
anniversary=1985-04-12

[1]
name=John Smith
email=john@example.com
mobile=+1 555 0100
""")
cards = os.path.join(folder, "from_abook.vcf")
convert("abook", book, "vcard", cards)
read = json.loads(subprocess.run([sample, "--print", cards], check=True, capture_output=True, text=True).stdout)
check("failed cards", read["failed"], 0)
check("unmapped", read["unmapped"], ["NICKNAME"])
check("欧阳修文", read["contacts"].get("欧阳修文"), {
    "11": "13800138000", "12": "010-12345678", "13": "010-87654321", "14": "010-11112222",
    "15": "ouyang@example.com", "16": "xiuwen@example.org", "22": "https://example.com/~ouyang",
    "26": "中国北京中关村大街27号", "27": "100080", "30": "1985-04-12", "35": "喜欢喝茶"})
check("John Smith", read["contacts"].get("John Smith"), {"11": "+1 555 0100", "15": "john@example.com"})

# Our export read by abook. abook 0.6.1 crashes on an escaped ";" inside an
# address (the card with every field holds one), a fault of its own: that
# card is left out.
subprocess.run([sample, folder], check=True)
with open(os.path.join(folder, "export3.vcf"), "rb") as f:
    ours = [b"BEGIN:VCARD\r\n" + c for c in f.read().split(b"BEGIN:VCARD\r\n")[1:]]
plain = os.path.join(folder, "plain.vcf")
with open(plain, "wb") as f:
    f.write(b"".join(c for c in ours if "欧阳修文".encode() not in c))
back = os.path.join(folder, "back.abook")
convert("vcard", plain, "abook", back)
parsed = configparser.RawConfigParser()
with open(back, encoding="utf-8") as f:
    parsed.read_file(f)
people = {parsed[s]["name"]: parsed[s] for s in parsed.sections() if s != "format"}
check("names abook read", sorted(people), sorted(["张三", "李三", "John Smith"]))
if "John Smith" in people:
    check("John Smith's mobile", people["John Smith"].get("mobile"), "+1 555 0100")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("abook and we read each other's cards")
