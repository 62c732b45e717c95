"""Support the runtime's generated code calls outside the two extensions."""
