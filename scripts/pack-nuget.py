#!/usr/bin/env python3
"""Packs the NuGet package QX318.RS485: both Windows DLLs as native runtime
assets, the C# declarations compiled into an assembly of the package's
version with its XML documentation, the licence and the package's README.
The same inputs always give the same bytes: fixed entry times and modes,
entries in a fixed order, and Mono's compiler writes the same assembly for
the same source (no time stamp, a module id derived from the contents, no
paths without debug information).

Usage: pack-nuget.py --version V --x86 DLL --x64 DLL --declarations CS
                     --licence TXT --readme MD [--mcs MCS] OUTPUT.nupkg"""

import argparse
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path
from xml.sax.saxutils import escape

PACKAGE_ID = "QX318.RS485"
ASSEMBLY = "QX318.RS485"
# The assembly is compiled against Mono's .NET Framework 4.5 reference
# assemblies: Debian's Mono has no .NET Standard reference to compile
# against (its netstandard.dll only forwards to its own mscorlib), so the
# folder names the framework the assembly really references.
TARGET_FOLDER = "net45"
TARGET_FRAMEWORK = ".NETFramework4.5"
REFERENCE_ASSEMBLIES = Path("/usr/lib/mono/4.5-api")
AUTHORS = "The QX318_RS485 developers"
DESCRIPTION = ("Control and read QX318 measuring devices on an RS-485 bus: the native "
               "QX318_RS485.dll for x86 and x64 Windows processes and its P/Invoke "
               "declarations (Qx318Rs485.Qx318).")
TAGS = "qx318 rs485 serial measurement pinvoke native"

# Well after the zip format's 1980 epoch, so that no time zone a client
# converts it with moves it before that.
FIXED_TIME = (2000, 1, 1, 0, 0, 0)
OCTET = "application/octet"
RELATIONSHIPS = "application/vnd.openxmlformats-package.relationships+xml"
MANIFEST_RELATIONSHIP = "http://schemas.microsoft.com/packaging/2010/07/manifest"


def nuspec(version):
    return f"""<?xml version="1.0" encoding="utf-8"?>
<package xmlns="http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd">
  <metadata>
    <id>{PACKAGE_ID}</id>
    <version>{escape(version)}</version>
    <authors>{escape(AUTHORS)}</authors>
    <license type="file">LICENSE.txt</license>
    <readme>README.md</readme>
    <requireLicenseAcceptance>false</requireLicenseAcceptance>
    <description>{escape(DESCRIPTION)}</description>
    <tags>{TAGS}</tags>
    <dependencies>
      <group targetFramework="{TARGET_FRAMEWORK}" />
    </dependencies>
  </metadata>
</package>
"""


def relationships():
    return f"""<?xml version="1.0" encoding="utf-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Type="{MANIFEST_RELATIONSHIP}" Target="/{PACKAGE_ID}.nuspec" Id="Rmanifest" />
</Relationships>
"""


def content_types(names):
    """One default content type for each extension the package holds."""
    # By the text after the last dot of the file's name: _rels/.rels is a
    # rels file, though Path would see a hidden file without an extension.
    extensions = sorted({name.rsplit("/", 1)[-1].rsplit(".", 1)[1].lower()
                         for name in names if "." in name.rsplit("/", 1)[-1]})
    lines = [f'  <Default Extension="{extension}" '
             f'ContentType="{RELATIONSHIPS if extension == "rels" else OCTET}" />'
             for extension in extensions]
    return ('<?xml version="1.0" encoding="utf-8"?>\n'
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">\n' +
            "\n".join(lines) + "\n</Types>\n")


def assembly_attributes(version):
    return f"""using System.Reflection;
[assembly: AssemblyTitle("{ASSEMBLY}")]
[assembly: AssemblyDescription("P/Invoke declarations of QX318_RS485.dll")]
[assembly: AssemblyCopyright("{AUTHORS}")]
[assembly: AssemblyVersion("{version}")]
[assembly: AssemblyFileVersion("{version}")]
[assembly: AssemblyInformationalVersion("{version}")]
"""


def compile_declarations(args, folder):
    """(assembly, XML documentation) of the declarations. Every public
    member is documented, so a missing comment is an error like any other
    warning."""
    attributes = folder / "AssemblyAttributes.cs"
    attributes.write_text(assembly_attributes(args.version), encoding="utf-8")
    assembly, docs = folder / f"{ASSEMBLY}.dll", folder / f"{ASSEMBLY}.xml"
    result = subprocess.run(
        [args.mcs, "-nologo", "-warnaserror+", "-langversion:ISO-2", "-target:library",
         "-nostdlib", f"-r:{REFERENCE_ASSEMBLIES / 'mscorlib.dll'}", f"-out:{assembly}",
         f"-doc:{docs}", str(args.declarations), str(attributes)],
        capture_output=True, text=True)
    if result.returncode != 0:
        raise ValueError(f"{args.declarations} did not compile:\n{result.stdout}{result.stderr}")
    return assembly.read_bytes(), docs.read_bytes()


def entries(args, assembly, docs):
    """The package's entries in the order they are written."""
    lib = f"lib/{TARGET_FOLDER}"
    files = [
        (f"{PACKAGE_ID}.nuspec", nuspec(args.version).encode()),
        (f"{lib}/{ASSEMBLY}.dll", assembly),
        (f"{lib}/{ASSEMBLY}.xml", docs),
        ("runtimes/win-x64/native/QX318_RS485.dll", args.x64.read_bytes()),
        ("runtimes/win-x86/native/QX318_RS485.dll", args.x86.read_bytes()),
        ("LICENSE.txt", args.licence.read_bytes()),
        ("README.md", args.readme.read_bytes()),
        ("_rels/.rels", relationships().encode()),
    ]
    names = [name for name, _ in files] + ["[Content_Types].xml"]
    return files + [("[Content_Types].xml", content_types(names).encode())]


def pack(args):
    with tempfile.TemporaryDirectory(prefix="qx318-nuget-") as folder:
        assembly, docs = compile_declarations(args, Path(folder))
    with zipfile.ZipFile(args.output, "w", zipfile.ZIP_DEFLATED) as package:
        for name, data in entries(args, assembly, docs):
            info = zipfile.ZipInfo(name, FIXED_TIME)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            package.writestr(info, data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--version", required=True)
    for name in ("x86", "x64", "declarations", "licence", "readme"):
        parser.add_argument(f"--{name}", required=True, type=Path)
    parser.add_argument("--mcs", default="mcs", help="Mono's C# compiler (default: mcs)")
    parser.add_argument("output", type=Path)
    args = parser.parse_args()
    try:
        pack(args)
    except (OSError, ValueError) as error:
        args.output.unlink(missing_ok=True)
        sys.exit(f"pack-nuget.py: {error}")


if __name__ == "__main__":
    main()
