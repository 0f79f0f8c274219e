tarvik_fuzz(accept DEPS expose)
