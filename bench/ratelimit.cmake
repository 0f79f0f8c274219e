tarvik_bench(ratelimit DEPS ratelimit)
