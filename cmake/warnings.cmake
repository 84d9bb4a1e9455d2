# Warnings are errors in every build, product code and tests alike.
add_compile_options(-Wall -Wextra -Werror)
