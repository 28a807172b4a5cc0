# Scaling out: a decorated function handed to a process pool and to a Dask cluster. It pickles by
# reference (module and name), so every worker imports scale_kernels and loads the library this
# folder has built; nothing is compiled in the workers.
import concurrent.futures
import multiprocessing

from scale_kernels import collatz_steps


def main():
    numbers = range(1, 200001, 1000)
    collatz_steps(27)  # builds the folder's library once, here, before any worker starts
    spawn = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=spawn) as pool:
        print("process pool: longest chain", max(pool.map(collatz_steps, numbers, chunksize=50)))
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        print("dask[distributed] is not installed: the Dask part is left out")
        return
    with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None,
                      silence_logs=40) as cluster, Client(cluster) as client:
        steps = client.gather(client.map(collatz_steps, numbers))
        print("dask: longest chain", max(steps), "over", len(steps), "numbers")


if __name__ == "__main__":
    main()
