tarvik_bench(http DEPS http)
