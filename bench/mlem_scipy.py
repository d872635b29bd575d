# The usual alternative to KORVE: MLEM with scipy sparse matrices (CSR, float32, one
# thread), on the same input files. Prints the time per iteration in milliseconds.
import sys
import time

import numpy as np
import scipy.sparse as sp


def main():
    iterations = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    nb, nd = (int(v) for v in open("nbnd").read().split()[:2])
    boi = np.fromfile("pixel_sequence", dtype="<i4")
    tube_cnt = np.fromfile("cnt_per_pixel", dtype="<i4")
    ipbd = np.fromfile("tube_no", dtype="<i4")
    pbd = np.fromfile("pbd", dtype="<f4")
    counts = np.fromfile("raw_proj", dtype="<i4").astype(np.float32)
    box_of_entry = np.repeat(boi, np.maximum(tube_cnt, 0))
    A = sp.csr_matrix((pbd, (ipbd, box_of_entry)), shape=(nd * nd, nb * nb), dtype=np.float32)
    At = A.T.tocsr()

    side = np.arange(nb)
    inside = ((2 * side[None, :] + 1 - nb) ** 2 + (2 * side[:, None] + 1 - nb) ** 2 <= nb * nb).ravel()
    x = np.where(inside, np.float32(counts.sum() / len(boi)), np.float32(0)).astype(np.float32)
    proj = A @ x
    ratio = np.zeros_like(proj)
    start = time.perf_counter()
    for _ in range(iterations):
        positive = proj > 0
        ratio[:] = 0
        np.divide(counts, proj, out=ratio, where=positive)
        x *= At @ ratio
        proj = A @ x
        positive = proj > 0
        loglik = np.float32(np.sum(counts[positive] * np.log(proj[positive])) - proj.sum())
    elapsed = time.perf_counter() - start
    print("%.3f %e" % (elapsed / iterations * 1000.0, loglik))


main()
