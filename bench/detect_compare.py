#!/usr/bin/python3
"""Compares two reports of the detector's evaluation (build/detect_eval/report.json).

    detect_compare.py BEFORE.json AFTER.json

Prints, per set and group, F at IoU 0.8 and 0.7, recall and false detections per image,
and, per class of semi-minor axis, the recall, before -> after; then the generated scenes
per kind (F and false detections per image) and the images whose hits or false detections
changed. Groups, classes or images present in one report only are shown with a dash on the
other side.
"""
import json
import sys


def load(path):
    with open(path) as f:
        return json.load(f)


def fmt(v, digits=3):
    return "-" if v is None else f"{v:.{digits}f}"


def arrow(a, b, digits=3):
    mark = "" if a is None or b is None or round(a, digits) == round(b, digits) else \
        ("  +" if b > a else "  -")
    return f"{fmt(a, digits)} -> {fmt(b, digits)}{mark}"


def groups(report):
    out = {}
    for s in report.get("sets", []):
        if s.get("skipped"):
            continue
        for g in s["groups"] + [s["all"]]:
            out[(s["name"], g["group"])] = g
    return out


def sizes(report):
    out = {}
    for s in report.get("sets", []):
        if s.get("skipped"):
            continue
        for c in s["by_semi_minor"]:
            out[(s["name"], c["semi_minor_from"])] = c
    return out


def images(report):
    out = {}
    for s in report.get("sets", []):
        if s.get("skipped"):
            continue
        for im in s["per_image"]:
            out[(s["name"], im["file"])] = im
    return out


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    before, after = load(sys.argv[1]), load(sys.argv[2])
    gb, ga = groups(before), groups(after)
    print("set / group: F 0.8 | F 0.7 | recall 0.8 | false per image")
    for key in sorted(set(gb) | set(ga), key=lambda k: (k[0], k[1] == "all", k[1])):
        b, a = gb.get(key), ga.get(key)

        def val(g, what, field):
            return None if g is None else g[what][field]

        def fpi(g):
            return None if g is None or not g["images"] else g["iou_0.8"]["fp"] / g["images"]
        print(f"  {key[0]} / {key[1]}: {arrow(val(b, 'iou_0.8', 'f'), val(a, 'iou_0.8', 'f'))} | "
              f"{arrow(val(b, 'iou_0.7', 'f'), val(a, 'iou_0.7', 'f'))} | "
              f"{arrow(val(b, 'iou_0.8', 'recall'), val(a, 'iou_0.8', 'recall'))} | "
              f"{arrow(fpi(b), fpi(a), 2)}")
    sb, sa = sizes(before), sizes(after)
    print("recall by semi-minor axis at IoU 0.8 (found of labels)")
    for key in sorted(set(sb) | set(sa)):
        b, a = sb.get(key), sa.get(key)

        def r(c):
            return None if c is None or not c["labels"] else c["found_0.8"] / c["labels"]

        def n(c):
            return "-" if c is None else f"{c['found_0.8']}/{c['labels']}"
        c = a or b
        span = f">= {c['semi_minor_from']:g}" if c["semi_minor_to"] is None else \
            f"{c['semi_minor_from']:g}-{c['semi_minor_to']:g}"
        print(f"  {key[0]} {span} px: {n(b)} -> {n(a)}  ({arrow(r(b), r(a))})")
    kb = {k["kind"]: k for k in before.get("scenes", {}).get("kinds", [])}
    ka = {k["kind"]: k for k in after.get("scenes", {}).get("kinds", [])}
    if kb or ka:
        print("generated scenes: F | false per image")
        for kind in list(kb) + [k for k in ka if k not in kb]:
            b, a = kb.get(kind), ka.get(kind)
            print(f"  {kind}: {arrow(b and b['ours']['f'], a and a['ours']['f'])} | "
                  f"{arrow(b and b['ours']['false_per_image'], a and a['ours']['false_per_image'], 2)}")
    ib, ia = images(before), images(after)
    changed = [k for k in sorted(set(ib) & set(ia))
               if (ib[k]["tp"], ib[k]["fp"]) != (ia[k]["tp"], ia[k]["fp"])]
    print(f"images whose hits or false detections changed (IoU 0.8): {len(changed)}")
    for k in changed:
        b, a = ib[k], ia[k]
        print(f"  {k[0]} {k[1]}: hits {b['tp']} -> {a['tp']}, false {b['fp']} -> {a['fp']}, "
              f"missed {b['fn']} -> {a['fn']}")


if __name__ == "__main__":
    main()
