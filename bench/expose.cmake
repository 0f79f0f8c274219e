tarvik_bench(expose DEPS expose)
