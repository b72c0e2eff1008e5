#!/usr/bin/env python3
# Counts the public surface of the core's classes from their headers: per class the public member
# functions, the public data fields and the public members whose name starts with "_" (meant
# for the class alone). A rough reading of the declarations, good for before/after counts.
#   tools/public_surface.py [ROOT] [CLASS...|-v]
import re, sys, os, glob
root = sys.argv[1] if len(sys.argv) > 1 else "."
dirs = ["src/core", "src/database", "src/utils", "src/platform", "src/sync"]
def strip_comments(t):
    t = re.sub(r"//[^\n]*", "", t)
    t = re.sub(r"/\*.*?\*/", "", t, flags=re.S)
    t = re.sub(r"\b(Q_OBJECT|Q_GADGET)\b", "", t)
    t = re.sub(r"\bsignals\s*:", "protected:", t)
    t = re.sub(r"^\s*#.*$", "", t, flags=re.M)
    return t
def classes(text):
    # yields (name, kind, body)
    for m in re.finditer(r"\b(class|struct)\s+(\w+)\s*(final\s*)?(:[^{;]*)?\{", text):
        start = m.end(); depth = 1; i = start
        while depth and i < len(text):
            if text[i] == '{': depth += 1
            elif text[i] == '}': depth -= 1
            i += 1
        yield m.group(2), m.group(1), text[start:i-1]
def public_decls(kind, body):
    access = "public" if kind == "struct" else "private"
    depth = 0; cur = ""; out = []
    i = 0
    while i < len(body):
        c = body[i]
        if depth == 0:
            m = re.match(r"\s*(public|private|protected)\s*(Q_SLOTS|slots)?\s*:(?!:)", body[i:])
            if m and (cur.strip() == ""):
                access = m.group(1); i += m.end(); cur = ""; continue
        if c == '{':
            if depth == 0 and cur.strip() and ('(' in cur) and not re.search(r"\w\s*$", cur.split('(')[0]) is None and ')' in cur:
                out.append((access, cur.strip())); cur = ""
            depth += 1
        elif c == '}':
            depth -= 1
            if depth == 0 and (re.match(r"\s*(class|struct|enum|union)\b", cur) or not cur.strip()): cur = ""
            i += 1
            continue
        elif c == ';' and depth == 0:
            if cur.strip(): out.append((access, cur.strip()))
            cur = ""
        elif depth == 0:
            cur += c
        i += 1
    return out
rows = []
for d in dirs:
    for h in sorted(glob.glob(os.path.join(root, d, "*.h"))):
        t = strip_comments(open(h).read())
        for name, kind, body in classes(t):
            fns = fields = under = 0; under_names = []
            for acc, decl in public_decls(kind, body):
                if acc != "public": continue
                if re.match(r"(Q_OBJECT|signals|using|friend|enum|class|struct|typedef|static_assert)\b", decl): continue
                decl1 = re.sub(r"\s+", " ", decl)
                if '(' in decl1 and not re.search(r"\{", decl1.split('(')[0]) and not re.match(r"^[^(]*=", decl1):
                    nm = re.search(r"(~?\w+|operator\S+)\s*\(", decl1)
                    if nm and nm.group(1) == name or (nm and nm.group(1) == "~" + name): continue
                    fns += 1
                    if nm and nm.group(1).startswith("_"): under += 1; under_names.append(nm.group(1))
                else:
                    fields += 1
                    nm = re.search(r"(\w+)\s*(\{.*\}|=.*|\[.*\])?$", decl1)
                    if nm and nm.group(1).startswith("_"): under += 1; under_names.append(nm.group(1))
            rows.append((os.path.relpath(h, root), name, fns, fields, under, under_names))
want = sys.argv[2:] 
tot_under = 0
for r in rows:
    tot_under += r[4]
    if not want or r[1] in want or (r[4] and "-v" in want):
        print(f"{r[0]:40} {r[1]:28} public_fns={r[2]:3} public_fields={r[3]:3} public_underscore={r[4]:3} {' '.join(r[5])}")
print("TOTAL public '_' members in", ", ".join(dirs), "=", tot_under)
