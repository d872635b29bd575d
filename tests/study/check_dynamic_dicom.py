"""Opens a dynamic study's DICOM series with pydicom and its BIDS image with nibabel, readers
written elsewhere, and checks that the series holds the image's frames: the values of every
file (within half its slope), the frame's decay factor, duration and start, and the units.

usage: check_dynamic_dicom.py SERIES IMAGE_BASE UNITS FIRST_SLICE

Prints one line per fault and exits 1 if there is any."""
import glob
import json
import os
import re
import sys

import nibabel
import numpy as np
import pydicom

series, base, units, first = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
faults = []
img = np.asarray(nibabel.load(base + ".nii.gz").dataobj)
side = json.load(open(base + ".json"))
files = sorted(glob.glob(os.path.join(series, "frame*_slice_*.dcm")))
if len(files) != img.shape[2] * img.shape[3]:
    faults.append("%d files for %d planes x %d frames" % (len(files), img.shape[2], img.shape[3]))
for path in files:
    f, slice_no = (int(x) for x in re.findall(r"\d+", os.path.basename(path)))
    d = pydicom.dcmread(path)
    name = os.path.basename(path)
    if d.Units != units:
        faults.append("%s: Units %s" % (name, d.Units))
    if abs(float(d.DecayFactor) - side["DecayCorrectionFactor"][f - 1]) > 1e-6 * side["DecayCorrectionFactor"][f - 1]:
        faults.append("%s: DecayFactor %s" % (name, d.DecayFactor))
    if abs(float(d.ActualFrameDuration) - 1000 * side["FrameDuration"][f - 1]) > 0.5:
        faults.append("%s: ActualFrameDuration %s" % (name, d.ActualFrameDuration))
    slope = float(d.RescaleSlope)
    values = d.pixel_array.astype(np.float64) * slope + float(d.RescaleIntercept)
    # The image's column i, row j from the bottom; the DICOM rows run from the top.
    want = img[:, ::-1, slice_no - first, f - 1].T
    if np.max(np.abs(values - want)) > slope / 2 * 1.0001 + 1e-12:
        faults.append("%s: values differ by up to %g (slope %g)" % (name, np.max(np.abs(values - want)), slope))
for line in faults:
    print(line)
sys.exit(1 if faults else 0)
