// Placeholder translation unit used while no message package is defined.
