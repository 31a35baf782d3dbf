"""Writes images of every kind our size readers know into a folder, with
Pillow, and prints for each what Pillow reads back from it:

    file name <TAB> width <TAB> height <TAB> dots per inch (0: none)

Run by image_size_test.cc with the folder as the only argument."""
import os
import sys

from PIL import Image
from PIL.TiffImagePlugin import IFDRational

folder = sys.argv[1]


def rgb(size):
    return Image.new("RGB", size, (200, 40, 10))


def exif_resolution(dpi, unit=2):
    exif = Image.Exif()
    exif[282] = IFDRational(dpi, 1)
    exif[283] = IFDRational(dpi, 1)
    exif[296] = unit
    return exif.tobytes()


images = [
    ("retina.png", lambda p: rgb((400, 100)).save(p, dpi=(144, 144))),
    ("plain.png", lambda p: rgb((300, 50)).save(p)),
    ("scan.png", lambda p: Image.new("L", (123, 45)).save(p, dpi=(300, 300))),
    ("palette.png", lambda p: rgb((17, 9)).convert("P").save(p)),
    ("jfif.jpg", lambda p: rgb((640, 480)).save(p, dpi=(72, 72))),
    ("retina.jpg", lambda p: rgb((200, 100)).save(p, dpi=(144, 144))),
    ("progressive.jpg", lambda p: rgb((321, 123)).save(p, progressive=True)),
    ("exif.jpg", lambda p: rgb((90, 60)).save(p, exif=exif_resolution(300))),
    ("exif-cm.jpg", lambda p: rgb((90, 60)).save(p, exif=exif_resolution(118, 3))),
    ("grey.jpg", lambda p: Image.new("L", (33, 44)).save(p)),
    ("anim.gif", lambda p: rgb((77, 33)).save(p)),
    ("screen.bmp", lambda p: rgb((64, 32)).save(p, dpi=(96, 96))),
    ("plain.bmp", lambda p: rgb((13, 7)).save(p)),
    ("scan.tif", lambda p: rgb((50, 60)).save(p, dpi=(200, 200))),
    ("plain.tif", lambda p: Image.new("L", (70, 20)).save(p)),
    ("lossy.webp", lambda p: rgb((250, 140)).save(p)),
    ("lossless.webp", lambda p: rgb((99, 77)).save(p, lossless=True)),
    ("alpha.webp", lambda p: Image.new("RGBA", (31, 17), (1, 2, 3, 4)).save(p)),
]

for name, write in images:
    path = os.path.join(folder, name)
    write(path)
    with Image.open(path) as image:
        dpi = image.info.get("dpi", (0, 0))[0]
        if image.format == "TIFF" and 282 not in image.tag_v2:
            dpi = 0  # Pillow says 1 for "not given"
        width, height = image.size
    print(f"{name}\t{width}\t{height}\t{round(float(dpi))}")
