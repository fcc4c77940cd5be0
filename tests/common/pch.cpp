/* pch.cpp -- the empty source from which the test framework's precompiled
 * header is made once per build; every test program reuses that header. */
