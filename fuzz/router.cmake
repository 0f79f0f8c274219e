tarvik_fuzz(router DEPS http)
