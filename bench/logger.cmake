tarvik_bench(logger DEPS logger)
