// Exists only to build the shared precompiled header pch.h.
