/*
 * The entry points of the serviceable module that the pinned module calls through pointers
 * must keep their landing instruction on kernels built for indirect branch tracking. objtool
 * lists every function whose address a module never takes in the module's .ibt_endbr_seal
 * section, and the kernel turns those landing instructions into no-ops at load: the first
 * call through a pointer then faults. Reads each built serviceable module's seal list (its
 * relocations, resolved to the functions they point at) and its symbols.
 */
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "pinned_entry_points.h"

namespace
{
struct BuiltModule {
	const char *Path;
	bool IndirectBranchTracking; /* of the kernel it was built for */
};

const BuiltModule kModules[] = {
#include "sealed_entry_points_modules.inc"
};

/* The functions a relocatable module defines, and those its seal list names. */
struct ModuleFunctions {
	std::set<std::string> Defined;
	bool HasSealList = false;
	/* "?" for an entry that names no function */
	std::vector<std::string> Sealed;
};

class ElfReader {
    public:
	explicit ElfReader(const char *path)
	{
		std::ifstream in(path, std::ios::binary);
		Bytes.assign(std::istreambuf_iterator<char>(in), {});
	}

	/* False (with the reason in Error) when the file is not a 64-bit ELF object we can read. */
	bool Read(ModuleFunctions &out)
	{
		const auto *header = At<Elf64_Ehdr>(0);
		if (!header || memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
		    header->e_ident[EI_CLASS] != ELFCLASS64)
			return Fail("not a 64-bit ELF file");
		Sections = At<Elf64_Shdr>(header->e_shoff, header->e_shnum);
		SectionCount = header->e_shnum;
		if (!Sections || header->e_shstrndx >= SectionCount)
			return Fail("bad section headers");
		Names = &Sections[header->e_shstrndx];

		const Elf64_Shdr *symbols = nullptr, *seal = nullptr,
				 *sealRelocations = nullptr;
		for (size_t i = 0; i < SectionCount; i++) {
			if (Sections[i].sh_type == SHT_SYMTAB)
				symbols = &Sections[i];
			if (SectionName(i) == ".ibt_endbr_seal")
				seal = &Sections[i];
		}
		for (size_t i = 0; seal && i < SectionCount; i++) {
			if (Sections[i].sh_type == SHT_RELA &&
			    &Sections[Sections[i].sh_info] == seal)
				sealRelocations = &Sections[i];
		}
		if (!symbols || symbols->sh_link >= SectionCount)
			return Fail("no symbol table");
		Symbols = At<Elf64_Sym>(symbols->sh_offset,
					symbols->sh_size / sizeof(Elf64_Sym));
		SymbolCount = symbols->sh_size / sizeof(Elf64_Sym);
		SymbolNames = &Sections[symbols->sh_link];
		if (!Symbols)
			return Fail("symbol table out of the file");

		for (size_t i = 0; i < SymbolCount; i++) {
			if (ELF64_ST_TYPE(Symbols[i].st_info) == STT_FUNC &&
			    Symbols[i].st_shndx != SHN_UNDEF)
				out.Defined.insert(SymbolName(i));
		}
		out.HasSealList = seal != nullptr;
		if (seal && !sealRelocations)
			return Fail("a seal list without relocations");
		if (sealRelocations)
			return ReadSealList(*sealRelocations, out);
		return true;
	}

	std::string Error;

    private:
	bool ReadSealList(const Elf64_Shdr &relocations, ModuleFunctions &out)
	{
		size_t count = relocations.sh_size / sizeof(Elf64_Rela);
		const auto *entries =
			At<Elf64_Rela>(relocations.sh_offset, count);

		if (!entries)
			return Fail("seal relocations out of the file");
		for (size_t i = 0; i < count; i++) {
			size_t index = ELF64_R_SYM(entries[i].r_info);
			if (index >= SymbolCount)
				return Fail("seal relocation names no symbol");
			const Elf64_Sym &target = Symbols[index];
			/* Against the section (offset in the addend) or a symbol in it. */
			out.Sealed.push_back(FunctionAt(
				target.st_shndx,
				target.st_value + entries[i].r_addend));
		}
		return true;
	}

	std::string FunctionAt(uint16_t section, uint64_t offset) const
	{
		for (size_t i = 0; i < SymbolCount; i++) {
			if (ELF64_ST_TYPE(Symbols[i].st_info) == STT_FUNC &&
			    Symbols[i].st_shndx == section &&
			    Symbols[i].st_value == offset)
				return SymbolName(i);
		}
		return "?";
	}

	template <typename T>
	const T *At(uint64_t offset, uint64_t count = 1) const
	{
		if (offset > Bytes.size() ||
		    count > (Bytes.size() - offset) / sizeof(T))
			return nullptr;
		return reinterpret_cast<const T *>(Bytes.data() + offset);
	}

	std::string Text(const Elf64_Shdr &table, uint64_t offset) const
	{
		if (offset >= table.sh_size ||
		    table.sh_offset + table.sh_size > Bytes.size())
			return "";
		const char *start = Bytes.data() + table.sh_offset + offset;
		return std::string(start,
				   strnlen(start, table.sh_size - offset));
	}

	std::string SectionName(size_t i) const
	{
		return Text(*Names, Sections[i].sh_name);
	}

	std::string SymbolName(size_t i) const
	{
		return Text(*SymbolNames, Symbols[i].st_name);
	}

	bool Fail(const char *why)
	{
		Error = why;
		return false;
	}

	std::vector<char> Bytes;
	const Elf64_Shdr *Sections = nullptr, *Names = nullptr,
			 *SymbolNames = nullptr;
	size_t SectionCount = 0, SymbolCount = 0;
	const Elf64_Sym *Symbols = nullptr;
};

TEST(SealedEntryPoints, NoEntryPointOfABuiltServiceableModuleIsSealed)
{
	ASSERT_GT(std::size(kModules), 0u);
	for (const BuiltModule &module : kModules) {
		SCOPED_TRACE(module.Path);
		ModuleFunctions functions;
		ElfReader reader(module.Path);
		ASSERT_TRUE(reader.Read(functions)) << reader.Error;

		/* The check must see what it checks: every name, and a readable seal list. */
		for (const char *name : PinnedEntryPoint_Names)
			EXPECT_TRUE(functions.Defined.count(name)) << name;
		EXPECT_EQ(functions.HasSealList, module.IndirectBranchTracking);
		if (module.IndirectBranchTracking) {
			EXPECT_FALSE(functions.Sealed.empty());
		}
		for (const std::string &sealed : functions.Sealed) {
			EXPECT_NE(sealed, "?")
				<< "a seal entry names no function";
			for (const char *name : PinnedEntryPoint_Names)
				EXPECT_NE(sealed, name) << "sealed entry point";
		}
	}
}
} // namespace
